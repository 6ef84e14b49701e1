// The CPU ceiling of an extraction: every entry of an archive read and, when
// deflated, inflated with plain zlib into a buffer that is thrown away. No
// files, no CRC-32, no checks beyond zlib's own.
//
//   inflate_bench ARCHIVE
//
// Prints "inflate_s=... bytes=..." on stderr; exit 0 when every entry inflated.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "zip_reader.h"

namespace {

// Size of both the read chunk and the inflate output chunk; output is overwritten on every pass
// and never kept.
constexpr std::size_t kBufferSize = 65536;

// Little-endian 16-bit field of the local header; offsets 26 and 28 hold the file name and extra
// field lengths.
std::uint32_t Le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: inflate_bench ARCHIVE\n");
        return 2;
    }
    quen::ZipReader reader;
    if (reader.open(argv[1]) != quen::ZipError::kOk) {
        std::fprintf(stderr, "inflate_bench: cannot open %s\n", argv[1]);
        return 1;
    }
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    std::vector<unsigned char> input(kBufferSize), output(kBufferSize);
    z_stream stream{};
    // Negative window bits select raw deflate with no zlib header, as ZIP entries store it. The
    // one stream is reset before each entry rather than created anew.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return 1;

    const auto start = std::chrono::steady_clock::now();
    std::uint64_t produced = 0;
    for (std::size_t i = 0; i < reader.entryCount(); ++i) {
        const quen::ZipEntry& entry = reader.entry(i);
        unsigned char header[30];
        if (::pread(fd, header, sizeof header, off_t(entry.localHeaderOffset)) != 30) return 1;
        // Entry data starts after the 30 fixed header bytes plus the local name and extra field,
        // e.g. header at 1000, name 12, extra 4 gives 1046.
        std::uint64_t offset = entry.localHeaderOffset + 30 + Le16(header + 26) + Le16(header + 28);
        std::uint64_t left = entry.compressedSize;
        inflateReset(&stream);
        while (left > 0) {
            const std::size_t want = std::size_t(std::min<std::uint64_t>(left, kBufferSize));
            const ssize_t got = ::pread(fd, input.data(), want, off_t(offset));
            if (got <= 0) return 1;
            offset += std::uint64_t(got);
            left -= std::uint64_t(got);
            // Stored entries count their bytes as produced once read, with no inflate.
            if (entry.method == 0) {
                produced += std::uint64_t(got);
                continue;
            }
            stream.next_in = input.data();
            stream.avail_in = uInt(got);
            // A full output buffer may mean more output waits for the same input, so inflate again
            // until it leaves room.
            do {
                stream.next_out = output.data();
                stream.avail_out = uInt(output.size());
                const int status = inflate(&stream, Z_NO_FLUSH);
                // Z_BUF_ERROR only says no progress was possible on this call, not that the data
                // is bad.
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                    std::fprintf(stderr, "inflate_bench: bad data in entry %zu\n", i);
                    return 1;
                }
                produced += output.size() - stream.avail_out;
            } while (stream.avail_out == 0);
        }
    }
    // Timing stops before the stream and file are released.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    inflateEnd(&stream);
    ::close(fd);
    std::fprintf(stderr, "inflate_s=%.4f bytes=%llu\n", seconds, (unsigned long long)produced);
    return 0;
}
