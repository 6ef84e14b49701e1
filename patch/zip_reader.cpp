#include "zip_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "byte_order.h"
#include "crc32.h"

namespace quen {

using namespace zipfmt;

const char* ZipErrorName(ZipError error) {
    switch (error) {
        case ZipError::kOk:
            return "ok";
        case ZipError::kOpenFailed:
            return "open-failed";
        case ZipError::kReadFailed:
            return "read-failed";
        case ZipError::kNoEndRecord:
            return "no-end-record";
        case ZipError::kMultiVolume:
            return "multi-volume";
        case ZipError::kBadZip64EndRecord:
            return "bad-zip64-end-record";
        case ZipError::kCentralDirectoryOutsideFile:
            return "central-directory-outside-file";
        case ZipError::kBadCentralRecord:
            return "bad-central-record";
        case ZipError::kEntryCountMismatch:
            return "entry-count-mismatch";
        case ZipError::kEntryOutsideFile:
            return "entry-outside-file";
        case ZipError::kBadLocalHeader:
            return "bad-local-header";
        case ZipError::kLocalHeaderMismatch:
            return "local-header-mismatch";
        case ZipError::kEncrypted:
            return "encrypted";
        case ZipError::kUnsupportedMethod:
            return "unsupported-method";
        case ZipError::kDataTruncated:
            return "data-truncated";
        case ZipError::kDataTooLong:
            return "data-too-long";
        case ZipError::kBadDeflateData:
            return "bad-deflate-data";
        case ZipError::kCrcMismatch:
            return "crc-mismatch";
        case ZipError::kSinkFailed:
            return "sink-failed";
    }
    return "unknown";
}

// One raw-deflate decoder, reset for every entry instead of rebuilt.
struct ZipReader::Inflater {
    z_stream stream{};
    bool ready = false;

    bool start() {
        if (ready) return inflateReset(&stream) == Z_OK;
        ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK;
        return ready;
    }
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
};

// The decoder and the two buffers of whole-entry inflation. The buffers are
// written through once when made, so that they are resident whole from the
// first entry on: the reader's memory is then the same for every archive that
// holds a deflated entry, whatever the sizes of its entries.
struct ZipReader::WholeInflater {
#if QUEN_HAVE_LIBDEFLATE
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::unique_ptr<unsigned char[]> input{new (std::nothrow) unsigned char[kWholeEntryLimit]};
    std::unique_ptr<unsigned char[]> output{new (std::nothrow) unsigned char[kWholeEntryLimit]};

    WholeInflater() {
        if (!usable()) return;
        std::memset(input.get(), 0, kWholeEntryLimit);
        std::memset(output.get(), 0, kWholeEntryLimit);
    }
    bool usable() const { return decompressor && input && output; }
    ~WholeInflater() {
        if (decompressor) libdeflate_free_decompressor(decompressor);
    }
#endif
};

namespace {

// Takes whatever it is given: the streaming decoder's verdict is wanted, not
// its bytes.
struct DiscardSink : ZipSink {
    bool write(const unsigned char*, std::size_t) override { return true; }
};

constexpr std::uint32_t kNoSize32 = 0xffffffff;
constexpr std::uint16_t kNoDisk16 = 0xffff;

// Finds the Zip64 extended information field among `extra` and hands its
// payload to the caller; false when there is none.
bool FindZip64Extra(const unsigned char* extra, std::size_t size, const unsigned char*& payload,
                    std::size_t& payloadSize) {
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        const std::uint16_t id = Get16(extra + pos);
        const std::uint16_t length = Get16(extra + pos + 2);
        if (pos + 4 + length > size) return false;
        if (id == kZip64ExtraId) {
            payload = extra + pos + 4;
            payloadSize = length;
            return true;
        }
        pos += 4 + std::size_t(length);
    }
    return false;
}

// The fixed part of a local file header (the signature already checked).
struct LocalHeader {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;  // 0xffffffff: in the Zip64 field
    std::uint64_t uncompressedSize = 0;
    std::size_t nameSize = 0;
    std::size_t extraSize = 0;
};

LocalHeader ReadLocalHeader(const unsigned char* p) {
    LocalHeader h;
    h.flags = Get16(p + 6);
    h.method = Get16(p + 8);
    h.dosTime = Get16(p + 10);
    h.dosDate = Get16(p + 12);
    h.crc32 = Get32(p + 14);
    h.compressedSize = Get32(p + 18);
    h.uncompressedSize = Get32(p + 22);
    h.nameSize = Get16(p + 26);
    h.extraSize = Get16(p + 28);
    return h;
}

// Replaces the 0xffffffff sizes of a local header by those of its Zip64
// field; false when it has none that holds them.
bool ApplyLocalZip64(const unsigned char* extra, std::size_t extraSize,
                     std::uint64_t& compressedSize, std::uint64_t& uncompressedSize) {
    if (compressedSize != kNoSize32 && uncompressedSize != kNoSize32) return true;
    const unsigned char* z = nullptr;
    std::size_t zSize = 0;
    if (!FindZip64Extra(extra, extraSize, z, zSize)) return false;
    // The local Zip64 field holds both sizes; read sequentially only when a
    // writer left one out.
    if (zSize >= 16) {
        if (uncompressedSize == kNoSize32) uncompressedSize = Get64(z);
        if (compressedSize == kNoSize32) compressedSize = Get64(z + 8);
        return true;
    }
    std::size_t used = 0;
    for (std::uint64_t* field : {&uncompressedSize, &compressedSize}) {
        if (*field != kNoSize32) continue;
        if (used + 8 > zSize) return false;
        *field = Get64(z + used);
        used += 8;
    }
    return true;
}

// The name of an Info-ZIP Unicode Path field (version 1) among `extra`, when
// the CRC-32 it records is that of `storedName`: a field written for another
// name (the name was changed by a tool that knew nothing of the field) is
// stale and ignored.
std::string FindUnicodePath(const unsigned char* extra, std::size_t size,
                            std::string_view storedName) {
    constexpr std::uint16_t kUnicodePathId = 0x7075;
    std::size_t pos = 0;
    while (pos + 4 <= size) {
        const std::uint16_t id = Get16(extra + pos);
        const std::uint16_t length = Get16(extra + pos + 2);
        if (pos + 4 + length > size) break;
        if (id == kUnicodePathId && length > 5 && extra[pos + 4] == 1) {
            const auto* name = reinterpret_cast<const unsigned char*>(storedName.data());
            if (Get32(extra + pos + 5) == Crc32(0, name, storedName.size()))
                return std::string(reinterpret_cast<const char*>(extra + pos + 9), length - 5u);
        }
        pos += 4 + std::size_t(length);
    }
    return {};
}

// Whether `size` bytes from `start` run past `limit` (without overflowing).
bool EndsPast(std::uint64_t start, std::uint64_t size, std::uint64_t limit) {
    return start > limit || size > limit - start;
}

}  // namespace

ZipReader::ZipReader()
    : input_(new unsigned char[kBufferSize]),
      output_(new unsigned char[kBufferSize]),
      inflater_(std::make_unique<Inflater>()) {}

ZipReader::~ZipReader() = default;

void ZipReader::close() {
    fd_.reset();
    waitFor_ = nullptr;
    fileSize_ = 0;
    entries_.clear();
    entries_.shrink_to_fit();
    dataLimits_.clear();
    dataLimits_.shrink_to_fit();
}

ZipError ZipReader::readExact(std::uint64_t offset, void* buffer, std::size_t size) const {
    auto* out = static_cast<unsigned char*>(buffer);
    if (waitFor_ && !waitFor_(offset + size)) return ZipError::kReadFailed;
    while (size > 0) {
        const ssize_t got = ::pread(fd_.get(), out, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return ZipError::kReadFailed;
        }
        if (got == 0) return ZipError::kReadFailed;  // the file shrank under us
        out += got;
        size -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return ZipError::kOk;
}

ZipError ZipReader::open(const char* path) {
    close();
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ZipError::kOpenFailed;
    fd_ = std::move(fd);
    fileSize_ = std::uint64_t(st.st_size);

    std::uint64_t cdOffset = 0, cdSize = 0, count = 0, entriesEnd = 0;
    ZipError error = readEndRecords(cdOffset, cdSize, count, entriesEnd);
    if (error == ZipError::kOk) error = readCentralDirectory(cdOffset, cdSize, count, entriesEnd);
    if (error != ZipError::kOk) close();
    return error;
}

ZipError ZipReader::openGrowing(const char* path, WaitForBytes waitFor) {
    close();
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ZipError::kOpenFailed;
    fd_ = std::move(fd);
    waitFor_ = std::move(waitFor);
    return ZipError::kOk;
}

ZipError ZipReader::addLocalEntry(std::uint64_t offset, std::size_t& index, std::uint64_t& next,
                                  bool& sized) {
    unsigned char p[kLocalHeaderSize];
    if (ZipError e = readExact(offset, p, sizeof p); e != ZipError::kOk) return e;
    if (Get32(p) != kLocalHeaderSig) return ZipError::kBadLocalHeader;
    const LocalHeader local = ReadLocalHeader(p);
    sized = !(local.flags & kFlagDataDescriptor);
    if (!sized) return ZipError::kOk;
    ZipEntry entry;
    entry.flags = local.flags;
    entry.method = local.method;
    entry.dosTime = local.dosTime;
    entry.dosDate = local.dosDate;
    entry.crc32 = local.crc32;
    entry.compressedSize = local.compressedSize;
    entry.uncompressedSize = local.uncompressedSize;
    entry.localHeaderOffset = offset;
    const std::size_t nameSize = local.nameSize;
    const std::size_t extraSize = local.extraSize;
    std::vector<unsigned char> variable(nameSize + extraSize);
    if (ZipError e = readExact(offset + kLocalHeaderSize, variable.data(), variable.size());
        e != ZipError::kOk)
        return e;
    entry.name.assign(reinterpret_cast<const char*>(variable.data()), nameSize);
    if (!ApplyLocalZip64(variable.data() + nameSize, extraSize, entry.compressedSize,
                         entry.uncompressedSize))
        return ZipError::kBadLocalHeader;
    const std::uint64_t dataOffset = offset + kLocalHeaderSize + nameSize + extraSize;
    if (EndsPast(dataOffset, entry.compressedSize, UINT64_MAX)) return ZipError::kBadLocalHeader;
    next = dataOffset + entry.compressedSize;
    index = entries_.size();
    entries_.push_back(std::move(entry));
    dataLimits_.push_back(next);
    return ZipError::kOk;
}

// Finds the end of central directory record by scanning back over a comment
// of up to 65,535 bytes, then the Zip64 end record if a locator precedes it.
// `entriesEnd` is where the central directory must end at the latest.
ZipError ZipReader::readEndRecords(std::uint64_t& cdOffset, std::uint64_t& cdSize,
                                   std::uint64_t& count, std::uint64_t& entriesEnd) const {
    if (fileSize_ < kEndRecordSize) return ZipError::kNoEndRecord;
    const std::size_t tailSize =
        std::size_t(std::min<std::uint64_t>(fileSize_, kEndRecordSize + kMaxCommentSize));
    const std::uint64_t tailStart = fileSize_ - tailSize;
    std::vector<unsigned char> tail(tailSize);
    if (readExact(tailStart, tail.data(), tailSize) != ZipError::kOk) return ZipError::kReadFailed;

    std::size_t pos = tailSize - kEndRecordSize + 1;
    bool found = false;
    while (pos-- > 0) {
        const unsigned char* p = tail.data() + pos;
        if (Get32(p) == kEndRecordSig && pos + kEndRecordSize + Get16(p + 20) == tailSize) {
            found = true;
            break;
        }
    }
    if (!found) return ZipError::kNoEndRecord;

    const unsigned char* end = tail.data() + pos;
    const std::uint64_t endOffset = tailStart + pos;
    const std::uint16_t diskNumber = Get16(end + 4);
    const std::uint16_t cdDisk = Get16(end + 6);
    const std::uint16_t entriesOnDisk = Get16(end + 8);
    count = Get16(end + 10);
    cdSize = Get32(end + 12);
    cdOffset = Get32(end + 16);
    entriesEnd = endOffset;

    unsigned char locator[kZip64LocatorSize];
    const bool hasLocator =
        endOffset >= kZip64LocatorSize &&
        readExact(endOffset - kZip64LocatorSize, locator, sizeof locator) == ZipError::kOk &&
        Get32(locator) == kZip64LocatorSig;
    if (!hasLocator) {
        if (diskNumber != 0 || cdDisk != 0 || entriesOnDisk != count) return ZipError::kMultiVolume;
        return ZipError::kOk;
    }

    const std::uint64_t locatorOffset = endOffset - kZip64LocatorSize;
    if (Get32(locator + 4) != 0 || Get32(locator + 16) > 1) return ZipError::kMultiVolume;
    const std::uint64_t recordOffset = Get64(locator + 8);
    unsigned char record[kZip64EndRecordSize];
    if (EndsPast(recordOffset, kZip64EndRecordSize, locatorOffset) ||
        readExact(recordOffset, record, sizeof record) != ZipError::kOk ||
        Get32(record) != kZip64EndRecordSig) {
        return ZipError::kBadZip64EndRecord;
    }
    if (Get32(record + 16) != 0 || Get32(record + 20) != 0 ||
        Get64(record + 24) != Get64(record + 32))
        return ZipError::kMultiVolume;
    count = Get64(record + 32);
    cdSize = Get64(record + 40);
    cdOffset = Get64(record + 48);
    entriesEnd = recordOffset;
    return ZipError::kOk;
}

ZipError ZipReader::readCentralDirectory(std::uint64_t cdOffset, std::uint64_t cdSize,
                                         std::uint64_t count, std::uint64_t entriesEnd) {
    if (EndsPast(cdOffset, cdSize, entriesEnd)) return ZipError::kCentralDirectoryOutsideFile;
    // Each record takes at least 46 bytes; a count that cannot fit is a lie,
    // and is refused before anything is allocated for it.
    if (count > cdSize / kCentralHeaderSize) return ZipError::kEntryCountMismatch;

    std::vector<unsigned char> directory(static_cast<std::size_t>(cdSize));
    if (readExact(cdOffset, directory.data(), directory.size()) != ZipError::kOk)
        return ZipError::kReadFailed;

    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (pos == directory.size()) return ZipError::kEntryCountMismatch;
        if (pos + kCentralHeaderSize > directory.size()) return ZipError::kBadCentralRecord;
        const unsigned char* p = directory.data() + pos;
        if (Get32(p) != kCentralHeaderSig) return ZipError::kBadCentralRecord;
        const std::size_t nameSize = Get16(p + 28);
        const std::size_t extraSize = Get16(p + 30);
        const std::size_t commentSize = Get16(p + 32);
        const std::size_t recordSize = kCentralHeaderSize + nameSize + extraSize + commentSize;
        if (pos + recordSize > directory.size()) return ZipError::kBadCentralRecord;

        ZipEntry entry;
        entry.madeByVersion = p[4];
        entry.hostSystem = p[5];
        entry.flags = Get16(p + 8);
        entry.method = Get16(p + 10);
        entry.dosTime = Get16(p + 12);
        entry.dosDate = Get16(p + 14);
        entry.crc32 = Get32(p + 16);
        entry.compressedSize = Get32(p + 20);
        entry.uncompressedSize = Get32(p + 24);
        std::uint32_t diskStart = Get16(p + 34);
        entry.externalAttributes = Get32(p + 38);
        entry.localHeaderOffset = Get32(p + 42);
        entry.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), nameSize);
        entry.unicodePath =
            FindUnicodePath(p + kCentralHeaderSize + nameSize, extraSize, entry.name);

        // Fields too large for the classic record are 0xffffffff (0xffff for
        // the disk) and follow, in this order, in the Zip64 extra field.
        const bool needsZip64 = entry.uncompressedSize == kNoSize32 ||
                                entry.compressedSize == kNoSize32 ||
                                entry.localHeaderOffset == kNoSize32 || diskStart == kNoDisk16;
        if (needsZip64) {
            const unsigned char* z = nullptr;
            std::size_t zSize = 0;
            if (!FindZip64Extra(p + kCentralHeaderSize + nameSize, extraSize, z, zSize))
                return ZipError::kBadCentralRecord;
            std::size_t used = 0;
            auto take64 = [&](std::uint64_t& field) {
                if (field != kNoSize32) return true;
                if (used + 8 > zSize) return false;
                field = Get64(z + used);
                used += 8;
                return true;
            };
            if (!take64(entry.uncompressedSize) || !take64(entry.compressedSize) ||
                !take64(entry.localHeaderOffset))
                return ZipError::kBadCentralRecord;
            if (diskStart == kNoDisk16) {
                if (used + 4 > zSize) return ZipError::kBadCentralRecord;
                diskStart = Get32(z + used);
            }
        }
        if (diskStart != 0) return ZipError::kMultiVolume;
        if (EndsPast(entry.localHeaderOffset, kLocalHeaderSize, cdOffset))
            return ZipError::kEntryOutsideFile;
        entries.push_back(std::move(entry));
        pos += recordSize;
    }
    if (pos != directory.size()) return ZipError::kEntryCountMismatch;

    // Number the entries in the order of their data.
    std::stable_sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) {
        return a.localHeaderOffset < b.localHeaderOffset;
    });
    dataLimits_.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        dataLimits_[i] = i + 1 < entries.size() ? entries[i + 1].localHeaderOffset : cdOffset;
    entries_ = std::move(entries);
    return ZipError::kOk;
}

// Reads the local header of entry `index` together with the first bytes of its
// data (one read serves a small entry whole) and compares it with the central
// record. On success `dataOffset` is where the data start, and `buffered`
// bytes of them are already in the input buffer at `bufferedAt`.
ZipError ZipReader::checkLocalHeader(std::size_t index, std::uint64_t& dataOffset,
                                     std::size_t& buffered, std::size_t& bufferedAt) {
    const ZipEntry& entry = entries_[index];
    const std::uint64_t limit = dataLimits_[index];
    const std::size_t got =
        std::size_t(std::min<std::uint64_t>(limit - entry.localHeaderOffset, kBufferSize));
    if (got < kLocalHeaderSize) return ZipError::kBadLocalHeader;
    if (ZipError e = readExact(entry.localHeaderOffset, input_.get(), got); e != ZipError::kOk)
        return e;
    const unsigned char* p = input_.get();
    if (Get32(p) != kLocalHeaderSig) return ZipError::kBadLocalHeader;

    LocalHeader local = ReadLocalHeader(p);
    const std::size_t nameSize = local.nameSize;
    const std::size_t extraSize = local.extraSize;
    const std::size_t headerSize = kLocalHeaderSize + nameSize + extraSize;
    if (EndsPast(entry.localHeaderOffset, headerSize, limit)) return ZipError::kBadLocalHeader;

    // A header with a long name or extra field does not fit the buffer whole.
    std::vector<unsigned char> spill;
    const unsigned char* variable = p + kLocalHeaderSize;
    if (headerSize > got) {
        spill.resize(nameSize + extraSize);
        if (ZipError e =
                readExact(entry.localHeaderOffset + kLocalHeaderSize, spill.data(), spill.size());
            e != ZipError::kOk)
            return e;
        variable = spill.data();
    }

    if (local.method != entry.method ||
        (local.flags & kFlagEncrypted) != (entry.flags & kFlagEncrypted) ||
        nameSize != entry.name.size() || std::memcmp(variable, entry.name.data(), nameSize) != 0)
        return ZipError::kLocalHeaderMismatch;

    if (!(local.flags & kFlagDataDescriptor)) {
        if (!ApplyLocalZip64(variable + nameSize, extraSize, local.compressedSize,
                             local.uncompressedSize))
            return ZipError::kLocalHeaderMismatch;
        if (local.crc32 != entry.crc32 || local.compressedSize != entry.compressedSize ||
            local.uncompressedSize != entry.uncompressedSize)
            return ZipError::kLocalHeaderMismatch;
    }

    dataOffset = entry.localHeaderOffset + headerSize;
    bufferedAt = std::min(headerSize, got);
    buffered = got - bufferedAt;
    return ZipError::kOk;
}

ZipError ZipReader::read(std::size_t index, ZipSink& sink) {
    if (!isOpen() || index >= entries_.size()) return ZipError::kReadFailed;
    const ZipEntry& entry = entries_[index];

    std::uint64_t dataOffset = 0;
    std::size_t buffered = 0, bufferedAt = 0;
    if (ZipError e = checkLocalHeader(index, dataOffset, buffered, bufferedAt); e != ZipError::kOk)
        return e;
    if (entry.encrypted()) return ZipError::kEncrypted;
    if (entry.method != kMethodStored && entry.method != kMethodDeflated)
        return ZipError::kUnsupportedMethod;
    // The data may not run into the next entry or the central directory.
    if (EndsPast(dataOffset, entry.compressedSize, dataLimits_[index]))
        return ZipError::kDataTruncated;
    buffered = std::size_t(std::min<std::uint64_t>(buffered, entry.compressedSize));

    std::uint32_t crc = 0;
    ZipError error = ZipError::kOk;
    if (entry.method == kMethodStored)
        error = copyStored(entry, dataOffset, buffered, bufferedAt, sink, crc);
    else if (inflateWhole(entry, dataOffset, buffered, bufferedAt, sink, error))
        return error;
    else
        error = inflateData(entry, dataOffset, buffered, bufferedAt, sink, crc);
    if (error != ZipError::kOk) return error;
    return crc == entry.crc32 ? ZipError::kOk : ZipError::kCrcMismatch;
}

ZipError ZipReader::copyStored(const ZipEntry& entry, std::uint64_t dataOffset,
                               std::size_t buffered, std::size_t bufferedAt, ZipSink& sink,
                               std::uint32_t& crc) {
    if (entry.compressedSize < entry.uncompressedSize) return ZipError::kDataTruncated;
    if (entry.compressedSize > entry.uncompressedSize) return ZipError::kDataTooLong;

    std::uint64_t remaining = entry.uncompressedSize;
    std::uint64_t position = dataOffset;
    crc = 0;
    if (buffered > 0) {
        const unsigned char* data = input_.get() + bufferedAt;
        crc = Crc32(crc, data, buffered);
        if (!sink.write(data, buffered)) return ZipError::kSinkFailed;
        remaining -= buffered;
        position += buffered;
    }
    while (remaining > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(remaining, kBufferSize));
        if (ZipError e = readExact(position, input_.get(), n); e != ZipError::kOk) return e;
        crc = Crc32(crc, input_.get(), n);
        if (!sink.write(input_.get(), n)) return ZipError::kSinkFailed;
        remaining -= n;
        position += n;
    }
    return ZipError::kOk;
}

ZipError ZipReader::inflateData(const ZipEntry& entry, std::uint64_t dataOffset,
                                std::size_t buffered, std::size_t bufferedAt, ZipSink& sink,
                                std::uint32_t& crc) {
    if (!inflater_->start()) return ZipError::kBadDeflateData;
    z_stream& z = inflater_->stream;
    z.next_in = input_.get() + bufferedAt;
    z.avail_in = uInt(buffered);
    std::uint64_t inputLeft = entry.compressedSize - buffered;
    std::uint64_t position = dataOffset + buffered;
    std::uint64_t produced = 0;
    crc = 0;

    auto refill = [&]() -> ZipError {
        if (z.avail_in > 0 || inputLeft == 0) return ZipError::kOk;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(inputLeft, kBufferSize));
        if (ZipError e = readExact(position, input_.get(), n); e != ZipError::kOk) return e;
        z.next_in = input_.get();
        z.avail_in = uInt(n);
        inputLeft -= n;
        position += n;
        return ZipError::kOk;
    };
    auto classify = [&](int status) {
        // No progress possible: out of input before the stream's end.
        if (status == Z_BUF_ERROR && z.avail_in == 0 && inputLeft == 0)
            return ZipError::kDataTruncated;
        return ZipError::kBadDeflateData;
    };

    // Produce at most the declared size, one output buffer at a time.
    while (produced < entry.uncompressedSize) {
        if (ZipError e = refill(); e != ZipError::kOk) return e;
        const std::size_t room =
            std::size_t(std::min<std::uint64_t>(entry.uncompressedSize - produced, kBufferSize));
        z.next_out = output_.get();
        z.avail_out = uInt(room);
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = room - z.avail_out;
        if (got > 0) {
            crc = Crc32(crc, output_.get(), got);
            produced += got;
            if (!sink.write(output_.get(), got)) return ZipError::kSinkFailed;
        }
        if (status == Z_STREAM_END)
            return produced == entry.uncompressedSize ? ZipError::kOk : ZipError::kDataTruncated;
        if (status != Z_OK) return classify(status);
    }

    // The declared size is reached: the stream must end here without a
    // further byte.
    for (;;) {
        if (ZipError e = refill(); e != ZipError::kOk) return e;
        unsigned char probe = 0;
        z.next_out = &probe;
        z.avail_out = 1;
        const int status = inflate(&z, Z_NO_FLUSH);
        if (z.avail_out == 0) return ZipError::kDataTooLong;
        if (status == Z_STREAM_END) return ZipError::kOk;
        if (status != Z_OK) return classify(status);
    }
}

// Inflates a deflated entry that fits kWholeEntryLimit with one libdeflate
// call and hands the result to the sink in pieces of kBufferSize, checking the
// CRC-32 on the way; `error` is then the outcome of the read. Returns false,
// having given the sink nothing, when the entry is to be streamed instead: it
// does not fit, the build has no libdeflate, or libdeflate did not decode it
// to exactly the declared size. Every damaged, short or overlong entry thus
// fails in inflateData, with the same reason and the same bytes before it.
bool ZipReader::inflateWhole(const ZipEntry& entry, std::uint64_t dataOffset, std::size_t buffered,
                             std::size_t bufferedAt, ZipSink& sink, ZipError& error) {
#if QUEN_HAVE_LIBDEFLATE
    if (entry.compressedSize > kWholeEntryLimit || entry.uncompressedSize > kWholeEntryLimit)
        return false;
    if (!whole_) whole_ = std::make_unique<WholeInflater>();
    if (!whole_->usable()) return false;

    const std::size_t inSize = std::size_t(entry.compressedSize);
    const std::size_t outSize = std::size_t(entry.uncompressedSize);
    // A small entry came whole with its local header.
    const unsigned char* in = input_.get() + bufferedAt;
    if (buffered < inSize) {
        unsigned char* whole = whole_->input.get();
        std::memcpy(whole, in, buffered);
        if (readExact(dataOffset + buffered, whole + buffered, inSize - buffered) != ZipError::kOk)
            return false;
        in = whole;
    }
    // Compressed bytes after the end of the stream are ignored, as when
    // streaming; running out of them before it is a failure of the call.
    std::size_t usedIn = 0, made = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        whole_->decompressor, in, inSize, whole_->output.get(), outSize, &usedIn, &made);
    if (result != LIBDEFLATE_SUCCESS || made != outSize) return false;

    const unsigned char* out = whole_->output.get();
    std::uint32_t crc = 0;
    for (std::size_t done = 0; done < outSize;) {
        const std::size_t n = std::min(outSize - done, kBufferSize);
        crc = Crc32(crc, out + done, n);
        if (!sink.write(out + done, n)) {
            error = ZipError::kSinkFailed;
            return true;
        }
        done += n;
    }
    if (crc == entry.crc32) {
        error = ZipError::kOk;
        return true;
    }
    // libdeflate decodes some streams that zlib refuses (codes the format
    // does not allow, such as length symbols 286 and 287); the reason given
    // is the streaming decoder's. Such a stream whose bytes have the declared
    // size and CRC-32 is the one case read here that zlib would refuse.
    DiscardSink discard;
    std::uint32_t streamedCrc = 0;
    error = inflateData(entry, dataOffset, buffered, bufferedAt, discard, streamedCrc);
    if (error == ZipError::kOk) error = ZipError::kCrcMismatch;
    return true;
#else
    (void)entry, (void)dataOffset, (void)buffered, (void)bufferedAt, (void)sink, (void)error;
    return false;
#endif
}

}  // namespace quen
