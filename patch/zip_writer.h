#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace quen {

enum class ZipWriteError {
    kOk,
    kCreateFailed,
    kWriteFailed,
    kSourceFailed,    // the entry's data source reported an error
    kTooLarge,        // a size or offset needs Zip64, which this writer does not write
    kTooManyEntries,  // more than 65,535 entries
    kBadMethod,       // only stored (0) and deflated (8)
    kDeflateFailed,
    kNotOpen,
};

const char* ZipWriteErrorName(ZipWriteError error);

// MS-DOS date and time fields of a local time (years before 1980 become 1980).
struct DosDateTime {
    std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
    std::uint16_t time = 0;
};
DosDateTime ToDosDateTime(std::time_t time);

struct ZipEntrySpec {
    std::string name;  // stored as is: the caller picks the separators and encoding
    std::uint16_t method = 8;
    std::uint8_t hostSystem = 3;  // 0 MS-DOS, 3 Unix, 10 NTFS
    std::uint16_t flags = 0;      // e.g. 0x0800 for a UTF-8 name
    DosDateTime modified;
    std::uint32_t externalAttributes = 0;
    int level = 6;  // deflate level
};

// What was written for one entry, for callers that inspect or alter the file.
struct ZipWrittenEntry {
    std::string name;
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
};

// Writes a classic ZIP archive (no Zip64, one volume, no encryption) to a new
// file: each entry's local header, then its data, stored or deflated; the
// header's CRC-32 and sizes are filled in once the data are written, so no
// data descriptors are needed. finish() writes the central directory and the
// end record; an archive never finished is incomplete, and so is one after a
// failed add().
class ZipWriter {
public:
    // Reads up to `capacity` bytes into `buffer`; returns the count, 0 at the
    // end, or -1 on error.
    using Source = std::function<long(unsigned char* buffer, std::size_t capacity)>;

    ZipWriter();
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    ZipWriteError create(const char* path);
    ZipWriteError add(const ZipEntrySpec& spec, std::string_view data);
    ZipWriteError add(const ZipEntrySpec& spec, const Source& source);
    ZipWriteError finish(std::string_view comment = {});

    const std::vector<ZipWrittenEntry>& written() const { return written_; }

private:
    struct CentralRecord {
        ZipEntrySpec spec;
        ZipWrittenEntry written;
    };

    ZipWriteError put(const void* data, std::size_t size);
    ZipWriteError flush();
    ZipWriteError patchLocalHeader(const ZipWrittenEntry& entry);

    UniqueFd fd_;
    std::string buffer_;  // bytes not yet written, starting at bufferStart_
    std::uint64_t bufferStart_ = 0;
    std::uint64_t position_ = 0;  // file position of the next byte
    std::vector<CentralRecord> records_;
    std::vector<ZipWrittenEntry> written_;
    std::unique_ptr<unsigned char[]> input_;
    std::unique_ptr<unsigned char[]> output_;
};

}  // namespace quen
