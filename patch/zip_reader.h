#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace quen {

// Why reading an archive or one of its entries failed.
enum class ZipError {
    kOk,
    // Opening the archive.
    kOpenFailed,                   // the file cannot be opened or is not a regular file
    kReadFailed,                   // an I/O error while reading
    kNoEndRecord,                  // no end of central directory record: not a ZIP archive
    kMultiVolume,                  // the archive claims to span several volumes
    kBadZip64EndRecord,            // a Zip64 locator points at no valid Zip64 end record
    kCentralDirectoryOutsideFile,  // it runs past the end records or the file
    kBadCentralRecord,             // a record of the directory is damaged or runs past it
    kEntryCountMismatch,           // the end record's count disagrees with the records
    kEntryOutsideFile,             // a local header offset lies past the entries' area
    // Reading an entry.
    kBadLocalHeader,       // no local header where the directory says
    kLocalHeaderMismatch,  // the local header disagrees with its central record
    kEncrypted,
    kUnsupportedMethod,  // a compression method other than stored and deflated
    kDataTruncated,      // the data end before the declared size
    kDataTooLong,        // the data hold more than the declared size
    kBadDeflateData,
    kCrcMismatch,
    kSinkFailed,  // the consumer of the data refused them
};

// A stable name for logs and test messages, e.g. "crc-mismatch".
const char* ZipErrorName(ZipError error);

// One entry as its central directory record describes it (Zip64 sizes and
// offset already applied).
struct ZipEntry {
    std::uint8_t hostSystem = 0;  // upper byte of "version made by": 0 MS-DOS, 3 Unix, ...
    std::uint8_t madeByVersion = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::uint64_t localHeaderOffset = 0;
    std::string name;  // the stored bytes, not converted
    // The name of an Info-ZIP Unicode Path extra field (0x7075) whose CRC-32
    // matches the stored name, as UTF-8 bytes; empty when there is none.
    std::string unicodePath;

    bool encrypted() const { return (flags & 0x0001) != 0; }
};

// Receives an entry's data in pieces of at most 65,536 bytes.
class ZipSink {
public:
    virtual ~ZipSink() = default;
    // Returns false to stop reading the entry (the read then fails with kSinkFailed).
    virtual bool write(const unsigned char* data, std::size_t size) = 0;
};

// Reads one archive: its central directory whole at open, entries one at a
// time on request, streamed through fixed 65,536-byte buffers. Memory does not
// grow with the size of the entries, only with the central directory.
// Not thread-safe: one reader serves one thread.
class ZipReader {
public:
    // Where libdeflate is built in, a deflated entry whose compressed and
    // uncompressed sizes are both at most this is read whole and inflated in
    // one call, into two buffers of this size made at the first such entry and
    // kept by the reader. Larger entries are streamed.
    static constexpr std::uint64_t kWholeEntryLimit = std::uint64_t(8) << 20;

    ZipReader();
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens `path` and reads and checks its central directory. On failure the
    // reader stays closed.
    ZipError open(const char* path);
    void close();

    // Waits until the first `end` bytes of the file are on disk; false when
    // they never will be.
    using WaitForBytes = std::function<bool(std::uint64_t end)>;
    // Opens `path` while it is still being written, without its central
    // directory: entries are then added one by one from their local headers
    // (addLocalEntry), and every read first waits for its bytes.
    ZipError openGrowing(const char* path, WaitForBytes waitFor);
    // Reads the local header at `offset` and adds the entry it describes, as
    // the header alone describes it (no attributes, no Unicode path), with
    // its data ending exactly where the header's sizes say; `index` is its
    // number and `next` where its data end. kBadLocalHeader when no local
    // header starts there (after the last entry the central directory
    // does). `sized` is false, and nothing is added, when the header leaves
    // the sizes to a data descriptor after the data.
    ZipError addLocalEntry(std::uint64_t offset, std::size_t& index, std::uint64_t& next,
                           bool& sized);
    bool isOpen() const { return static_cast<bool>(fd_); }

    // Entries numbered 0 .. count-1 in the order in which their data lie in the
    // archive (ascending local header offset).
    std::size_t entryCount() const { return entries_.size(); }
    const ZipEntry& entry(std::size_t index) const { return entries_[index]; }
    std::uint64_t fileSize() const { return fileSize_; }
    // Where the data of entry `index` must end at the latest.
    std::uint64_t dataLimit(std::size_t index) const { return dataLimits_[index]; }

    // Checks entry `index`'s local header against its central record, then
    // streams its data, inflated if need be, into `sink`. Never produces more
    // than the declared uncompressed size; checks the size and CRC-32 at the
    // end. The sink has then received exactly the entry's bytes only when the
    // result is kOk.
    ZipError read(std::size_t index, ZipSink& sink);

private:
    struct Inflater;
    struct WholeInflater;

    ZipError readExact(std::uint64_t offset, void* buffer, std::size_t size) const;
    ZipError readEndRecords(std::uint64_t& cdOffset, std::uint64_t& cdSize, std::uint64_t& count,
                            std::uint64_t& entriesEnd) const;
    ZipError readCentralDirectory(std::uint64_t cdOffset, std::uint64_t cdSize, std::uint64_t count,
                                  std::uint64_t entriesEnd);
    ZipError checkLocalHeader(std::size_t index, std::uint64_t& dataOffset, std::size_t& buffered,
                              std::size_t& bufferedAt);
    ZipError copyStored(const ZipEntry& entry, std::uint64_t dataOffset, std::size_t buffered,
                        std::size_t bufferedAt, ZipSink& sink, std::uint32_t& crc);
    ZipError inflateData(const ZipEntry& entry, std::uint64_t dataOffset, std::size_t buffered,
                         std::size_t bufferedAt, ZipSink& sink, std::uint32_t& crc);
    bool inflateWhole(const ZipEntry& entry, std::uint64_t dataOffset, std::size_t buffered,
                      std::size_t bufferedAt, ZipSink& sink, ZipError& error);

    UniqueFd fd_;
    WaitForBytes waitFor_;  // set for a file still being written
    std::uint64_t fileSize_ = 0;
    std::vector<ZipEntry> entries_;
    // Where the data of entry i must end at the latest: the next entry's local
    // header, or the start of the central directory for the last one.
    std::vector<std::uint64_t> dataLimits_;
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> output_;
    std::unique_ptr<Inflater> inflater_;
    std::unique_ptr<WholeInflater> whole_;  // made at the first entry that fits it
};

}  // namespace quen
