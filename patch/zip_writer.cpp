/*
 * Writes a ZIP archive in one forward pass, holding output in a byte buffer that is flushed to the
 * file once it reaches 1 MiB. Each add writes a local header with zero CRC-32 and sizes, streams
 * the entry's data from a source (stored as is, or raw-deflated through zlib), then patches the
 * three fields in the buffer or, once flushed, in the file. The spec and results of each entry are
 * kept, and finish writes the central directory and end record from them, then flushes and closes.
 * Call create first, then add any number of times, then finish; no Zip64 fields are written, so
 * sizes, offsets and the entry count must fit the 32- and 16-bit fields.
 */
#include "zip_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "byte_order.h"
#include "crc32.h"

namespace quen {

using namespace zipfmt;

// Any value outside the enum gets "unknown".
const char* ZipWriteErrorName(ZipWriteError error) {
    switch (error) {
        case ZipWriteError::kOk:
            return "ok";
        case ZipWriteError::kCreateFailed:
            return "create-failed";
        case ZipWriteError::kWriteFailed:
            return "write-failed";
        case ZipWriteError::kSourceFailed:
            return "source-failed";
        case ZipWriteError::kTooLarge:
            return "too-large";
        case ZipWriteError::kTooManyEntries:
            return "too-many-entries";
        case ZipWriteError::kBadMethod:
            return "bad-method";
        case ZipWriteError::kDeflateFailed:
            return "deflate-failed";
        case ZipWriteError::kNotOpen:
            return "not-open";
    }
    return "unknown";
}

// Uses local time; if localtime_r fails or the year is before 1980, the zeroed default is
// returned. Seconds are halved and rounded down: 02:30:15 gives (2<<11)|(30<<5)|7 = 5063.
DosDateTime ToDosDateTime(std::time_t time) {
    std::tm tm{};
    DosDateTime result;
    if (!localtime_r(&time, &tm) || tm.tm_year < 80) return result;
    result.date = std::uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    result.time = std::uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return result;
}

namespace {

// put flushes the buffer once it holds at least this many bytes, so the buffer stays about 1 MiB
// plus one piece.
constexpr std::size_t kFlushSize = 1 << 20;
constexpr std::uint64_t kMax32 = 0xfffffffe;  // 0xffffffff would announce Zip64
// The end record stores the entry count in 16 bits.
constexpr std::size_t kMaxEntries = 0xffff;

// The version needed is 2.0 for deflate and 1.0 for stored data.
std::uint16_t VersionNeeded(const ZipEntrySpec& spec) {
    return spec.method == kMethodDeflated ? 20 : 10;
}

}  // namespace

// add reuses these two kBufferSize buffers for every entry: one for the source's data and one for
// deflate's output.
ZipWriter::ZipWriter()
    : input_(new unsigned char[kBufferSize]), output_(new unsigned char[kBufferSize]) {}
ZipWriter::~ZipWriter() = default;

// Truncates any existing file and resets all state, so one writer can produce several archives in
// turn; on failure fd_ is empty and add and finish return kNotOpen.
ZipWriteError ZipWriter::create(const char* path) {
    fd_.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    buffer_.clear();
    bufferStart_ = position_ = 0;
    records_.clear();
    written_.clear();
    return fd_ ? ZipWriteError::kOk : ZipWriteError::kCreateFailed;
}

// Retries on EINTR and resumes after partial writes; on failure the buffer is left as it was.
// bufferStart_ then becomes the file offset of the next byte to be buffered.
ZipWriteError ZipWriter::flush() {
    const char* data = buffer_.data();
    std::size_t size = buffer_.size();
    while (size > 0) {
        const ssize_t done = ::write(fd_.get(), data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            return ZipWriteError::kWriteFailed;
        }
        data += done;
        size -= std::size_t(done);
    }
    bufferStart_ += buffer_.size();
    buffer_.clear();
    return ZipWriteError::kOk;
}

// position_ is the file offset the next byte will have, counting buffered bytes; bufferStart_ is
// the file offset of buffer_[0].
ZipWriteError ZipWriter::put(const void* data, std::size_t size) {
    buffer_.append(static_cast<const char*>(data), size);
    position_ += size;
    return buffer_.size() >= kFlushSize ? flush() : ZipWriteError::kOk;
}

// The CRC-32 and both sizes start 14 bytes into the local header, after the signature, version,
// flags, method, time and date. The header goes in with one put, and flush writes out the whole
// buffer, so the 12 bytes are either all still buffered or all on disk.
ZipWriteError ZipWriter::patchLocalHeader(const ZipWrittenEntry& entry) {
    unsigned char fields[12];
    Set32(fields, entry.crc32);
    Set32(fields + 4, std::uint32_t(entry.compressedSize));
    Set32(fields + 8, std::uint32_t(entry.uncompressedSize));
    const std::uint64_t at = entry.localHeaderOffset + 14;
    if (at >= bufferStart_) {  // still in the buffer
        std::memcpy(buffer_.data() + (at - bufferStart_), fields, sizeof fields);
        return ZipWriteError::kOk;
    }
    if (::pwrite(fd_.get(), fields, sizeof fields, off_t(at)) != off_t(sizeof fields))
        return ZipWriteError::kWriteFailed;
    return ZipWriteError::kOk;
}

// The source hands out the view in consecutive pieces of up to the buffer size and returns 0 once
// it is used up, which ends add's loop.
ZipWriteError ZipWriter::add(const ZipEntrySpec& spec, std::string_view data) {
    std::size_t offset = 0;
    return add(spec, [&](unsigned char* buffer, std::size_t capacity) -> long {
        const std::size_t n = std::min(capacity, data.size() - offset);
        // An empty view may carry a null pointer, which memcpy must not see.
        if (n > 0) std::memcpy(buffer, data.data() + offset, n);
        offset += n;
        return long(n);
    });
}

ZipWriteError ZipWriter::add(const ZipEntrySpec& spec, const Source& source) {
    if (!fd_) return ZipWriteError::kNotOpen;
    if (spec.method != kMethodStored && spec.method != kMethodDeflated)
        return ZipWriteError::kBadMethod;
    if (records_.size() >= kMaxEntries) return ZipWriteError::kTooManyEntries;
    // The local header's offset must fit the central record's 32-bit field.
    if (spec.name.size() > 0xffff || position_ > kMax32) return ZipWriteError::kTooLarge;

    ZipWrittenEntry entry;
    entry.name = spec.name;
    entry.localHeaderOffset = position_;
    std::string header;
    Put32(header, kLocalHeaderSig);
    Put16(header, VersionNeeded(spec));
    Put16(header, spec.flags);
    Put16(header, spec.method);
    Put16(header, spec.modified.time);
    Put16(header, spec.modified.date);
    // CRC-32, compressed size and uncompressed size.
    Put32(header, 0);  // CRC-32 and sizes, filled in after the data
    Put32(header, 0);
    Put32(header, 0);
    Put16(header, std::uint16_t(spec.name.size()));
    // No extra field.
    Put16(header, 0);
    header += spec.name;
    if (ZipWriteError e = put(header.data(), header.size()); e != ZipWriteError::kOk) return e;
    entry.dataOffset = position_;

    unsigned char* const input = input_.get();
    unsigned char* const output = output_.get();
    z_stream z{};
    const bool deflating = spec.method == kMethodDeflated;
    // Negative window bits give raw deflate data with no zlib header or trailer, as ZIP stores it.
    if (deflating &&
        deflateInit2(&z, spec.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return ZipWriteError::kDeflateFailed;
    // Calls deflateEnd on every return once deflateInit2 has succeeded; for stored entries the
    // pointer is null and nothing is called.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(deflating ? &z : nullptr, deflateEnd);

    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, uncompressed = 0;
    // The source is called until it returns 0; that empty last round is the one that asks deflate
    // to finish.
    for (bool end = false; !end;) {
        const long got = source(input, kBufferSize);
        if (got < 0) return ZipWriteError::kSourceFailed;
        end = got == 0;
        crc = Crc32(crc, input, std::size_t(got));
        uncompressed += std::uint64_t(got);
        if (!deflating) {
            if (ZipWriteError e = put(input, std::size_t(got)); e != ZipWriteError::kOk) return e;
            compressed += std::uint64_t(got);
            continue;
        }
        z.next_in = input;
        z.avail_in = uInt(got);
        int status = Z_OK;
        // Repeats while deflate filled the whole output buffer, since more may be pending, and
        // when finishing, until it reports the stream's end.
        do {
            z.next_out = output;
            z.avail_out = uInt(kBufferSize);
            status = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) return ZipWriteError::kDeflateFailed;
            const std::size_t produced = kBufferSize - z.avail_out;
            if (ZipWriteError e = put(output, produced); e != ZipWriteError::kOk) return e;
            compressed += produced;
        } while (z.avail_out == 0 || (end && status != Z_STREAM_END));
        // Checked each round, so an oversized entry stops early instead of being compressed to the
        // end.
        if (uncompressed > kMax32 || compressed > kMax32) return ZipWriteError::kTooLarge;
    }
    if (uncompressed > kMax32 || compressed > kMax32) return ZipWriteError::kTooLarge;

    entry.crc32 = crc;
    entry.compressedSize = compressed;
    entry.uncompressedSize = uncompressed;
    // Only now are the CRC-32 and sizes known; the header's zeros are replaced with them.
    if (ZipWriteError e = patchLocalHeader(entry); e != ZipWriteError::kOk) return e;
    // records_ supplies the central directory in finish; written_ keeps each entry's results.
    records_.push_back({spec, entry});
    written_.push_back(entry);
    return ZipWriteError::kOk;
}

// Writes one central record per entry, in the order they were added, then the end record; the
// comment must fit kMaxCommentSize.
ZipWriteError ZipWriter::finish(std::string_view comment) {
    if (!fd_) return ZipWriteError::kNotOpen;
    if (comment.size() > kMaxCommentSize) return ZipWriteError::kTooLarge;
    const std::uint64_t cdOffset = position_;
    for (const CentralRecord& record : records_) {
        const ZipEntrySpec& spec = record.spec;
        std::string r;
        Put32(r, kCentralHeaderSig);
        // Upper byte: the spec's host system; lower byte: version 2.0.
        Put16(r, std::uint16_t((spec.hostSystem << 8) | 20));
        Put16(r, VersionNeeded(spec));
        Put16(r, spec.flags);
        Put16(r, spec.method);
        Put16(r, spec.modified.time);
        Put16(r, spec.modified.date);
        Put32(r, record.written.crc32);
        Put32(r, std::uint32_t(record.written.compressedSize));
        Put32(r, std::uint32_t(record.written.uncompressedSize));
        Put16(r, std::uint16_t(spec.name.size()));
        Put16(r, 0);  // extra field
        Put16(r, 0);  // comment
        Put16(r, 0);  // disk
        Put16(r, 0);  // internal attributes
        Put32(r, spec.externalAttributes);
        Put32(r, std::uint32_t(record.written.localHeaderOffset));
        r += spec.name;
        if (ZipWriteError e = put(r.data(), r.size()); e != ZipWriteError::kOk) return e;
    }
    const std::uint64_t cdSize = position_ - cdOffset;
    // Checked only after the records are buffered, since the directory's size is known only then.
    if (cdOffset > kMax32 || cdSize > kMax32) return ZipWriteError::kTooLarge;
    std::string end;
    Put32(end, kEndRecordSig);
    // This disk's number and the directory's start disk are both 0: the archive is a single
    // volume.
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, std::uint16_t(records_.size()));
    Put16(end, std::uint16_t(records_.size()));
    Put32(end, std::uint32_t(cdSize));
    Put32(end, std::uint32_t(cdOffset));
    Put16(end, std::uint16_t(comment.size()));
    end += comment;
    if (ZipWriteError e = put(end.data(), end.size()); e != ZipWriteError::kOk) return e;
    if (ZipWriteError e = flush(); e != ZipWriteError::kOk) return e;
    // kWriteFailed also when closing the file reports an error.
    return fd_.close() ? ZipWriteError::kOk : ZipWriteError::kWriteFailed;
}

}  // namespace quen
