/*
 * Writes the patch archive as a zip through ZipWriter, and writes small files such as the version
 * file in place. Each planned entry becomes a zip entry marked as made on Unix, carrying its
 * permission bits and MS-DOS attribute bits. Each file is first deflated once only to measure it,
 * then stored or deflated, whichever is smaller. The archive and the other files first go to a
 * hidden temporary file beside the target and are renamed over it only on success; on failure the
 * temporary file is removed.
 */
#include "patch_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "unique_fd.h"
#include "zip_writer.h"

namespace quen::patchmake {
namespace {

namespace fs = std::filesystem;

// Size of both the read buffer and the output buffer, 64 KiB each.
constexpr std::size_t kChunk = 1 << 16;
constexpr int kLevel = 9;  // made once, downloaded by every player
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint16_t kUtf8Name = 0x0800;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosFolder = 0x10;

// The size the file's bytes deflate to, read once without keeping them.
std::optional<std::uint64_t> DeflatedSize(int fd) {
    z_stream z{};
    // Negative window bits give raw deflate, so the count covers the compressed data alone,
    // without a zlib header or trailer.
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateEnd runs on every return path once initialisation has succeeded.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
    const auto input = std::make_unique<unsigned char[]>(kChunk);
    const auto output = std::make_unique<unsigned char[]>(kChunk);
    std::uint64_t total = 0;
    // A read of 0 bytes marks the end. That last pass still calls deflate, with Z_FINISH, to flush
    // whatever it still holds.
    for (bool end = false; !end;) {
        const ssize_t got = ::read(fd, input.get(), kChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        end = got == 0;
        z.next_in = input.get();
        z.avail_in = uInt(got);
        int status = Z_OK;
        do {
            z.next_out = output.get();
            z.avail_out = uInt(kChunk);
            status = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR) return std::nullopt;
            // Counts the bytes deflate put into this buffer; the bytes themselves are thrown away.
            total += kChunk - z.avail_out;
        } while (z.avail_out == 0 || (end && status != Z_STREAM_END));
    }
    return total;
}

bool HasNonAscii(const std::string& name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

// Example: /srv/out/v2.zip gives /srv/out/.v2.zip.partial. It sits in the same folder, so the
// final rename stays within one file system.
std::string Temporary(const fs::path& target) {
    return (target.parent_path() / ("." + target.filename().string() + ".partial")).string();
}

bool AddEntry(ZipWriter& writer, const PlannedEntry& entry, ArchivedEntry& archived,
              std::string& error) {
    const TreeItem& item = entry.item;
    ZipEntrySpec spec;
    spec.hostSystem = kHostUnix;
    spec.level = kLevel;
    // File names on this system are UTF-8; say so for tools that look.
    spec.flags = HasNonAscii(entry.name) ? kUtf8Name : 0;
    spec.modified = ToDosDateTime(item.modified);
    spec.externalAttributes = ExternalAttributes(item);
    // Stored is the default. Folders stay stored, and a file switches to deflated only when that
    // is smaller.
    spec.method = kStored;
    if (item.kind == ItemKind::kFolder) {
        // A trailing '/' marks the zip entry as a folder.
        spec.name = entry.name + "/";
        if (ZipWriteError e = writer.add(spec, std::string_view()); e != ZipWriteError::kOk) {
            error = spec.name + ": " + ZipWriteErrorName(e);
            return false;
        }
    } else {
        spec.name = entry.name;
        // O_NOFOLLOW makes the open fail when item.source is itself a symbolic link.
        UniqueFd fd(::open(item.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            error = item.source.string() + ": cannot open: " + std::strerror(errno);
            return false;
        }
        const std::optional<std::uint64_t> deflated = DeflatedSize(fd.get());
        // The file is read twice, once to measure and once to write, so it must be rewound to
        // offset 0 in between.
        if (!deflated || ::lseek(fd.get(), 0, SEEK_SET) != 0) {
            error = item.source.string() + ": cannot read";
            return false;
        }
        // Example: a 1000-byte file that deflates to 400 bytes is deflated. One that deflates to
        // 1000 bytes or more is stored.
        if (*deflated < item.size) spec.method = kDeflated;
        int readError = 0;
        const ZipWriteError e =
            writer.add(spec, [&](unsigned char* buffer, std::size_t capacity) -> long {
                for (;;) {
                    const ssize_t got = ::read(fd.get(), buffer, capacity);
                    if (got >= 0) return long(got);
                    if (errno != EINTR) {
                        readError = errno;
                        return -1;
                    }
                }
            });
        if (e != ZipWriteError::kOk) {
            error = spec.name + ": " + ZipWriteErrorName(e) +
                    (readError ? std::string(": ") + std::strerror(readError) : "");
            return false;
        }
    }
    const ZipWrittenEntry& done = writer.written().back();
    // The sizes are the ones ZipWriter recorded, not the earlier measurement.
    archived = {spec.name, spec.method, done.uncompressedSize, done.compressedSize};
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += std::size_t(n);
    }
    return true;
}

}  // namespace

std::uint32_t ExternalAttributes(const TreeItem& item) {
    const bool folder = item.kind == ItemKind::kFolder;
    // Only the nine permission bits are kept, so set-id and sticky bits never reach the archive.
    const std::uint32_t mode = (folder ? S_IFDIR : S_IFREG) | (item.mode & 0777);
    std::uint32_t dos = folder ? kDosFolder : 0;
    // Example: mode 0644 gives (S_IFREG|0644) << 16 with no MS-DOS bits. Mode 0444 also sets
    // kDosReadOnly, since the owner cannot write. Folders never get the read-only bit.
    if (!folder && (item.mode & S_IWUSR) == 0) dos |= kDosReadOnly;
    return (mode << 16) | dos;
}

bool WritePatchArchive(const fs::path& archive, const std::vector<PlannedEntry>& entries,
                       std::vector<ArchivedEntry>& written, std::string& error) {
    const std::string temporary = Temporary(archive);
    ZipWriter writer;
    if (writer.create(temporary.c_str()) != ZipWriteError::kOk) {
        error = temporary + ": cannot create: " + std::strerror(errno);
        return false;
    }
    // Cleared first, so after a failure `written` lists only the entries added before the failing
    // one.
    written.clear();
    bool ok = true;
    for (const PlannedEntry& entry : entries) {
        ArchivedEntry archived;
        if (!(ok = AddEntry(writer, entry, archived, error))) break;
        written.push_back(archived);
    }
    if (ok) {
        if (ZipWriteError e = writer.finish(); e != ZipWriteError::kOk) {
            error = temporary + ": " + ZipWriteErrorName(e);
            ok = false;
        }
    }
    // The archive appears under its final name only after finish has written the zip's closing
    // records.
    if (ok && std::rename(temporary.c_str(), archive.c_str()) != 0) {
        error = archive.string() + ": cannot rename into place: " + std::strerror(errno);
        ok = false;
    }
    // Any failure, whether adding, finishing or renaming, removes the temporary file, so no
    // partial archive is left behind.
    if (!ok) std::remove(temporary.c_str());
    return ok;
}

// A single word followed by CRLF: the first line of the version file.
std::string VersionFileBytes(const std::string& word) { return word + "\r\n"; }

bool WriteVersionFile(const fs::path& file, const std::string& word, std::string& error) {
    return WriteFileInPlace(file, VersionFileBytes(word), error);
}

bool WriteFileInPlace(const fs::path& file, const std::string& bytes, std::string& error) {
    const std::string temporary = Temporary(file);
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // Each step runs only if the one before succeeded. close is checked too, since a failed close
    // can mean the bytes did not reach the file. A new file gets mode 0644.
    bool ok = static_cast<bool>(fd) && WriteAll(fd.get(), bytes) && fd.close() &&
              std::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) {
        error = file.string() + ": cannot write: " + std::strerror(errno);
        std::remove(temporary.c_str());
    }
    return ok;
}

}  // namespace quen::patchmake
