/*
 * Writes and parses the text manifest of a delta archive. It consists of a magic line, "from" and
 * "to" lines, folder lines, and, for each file, a "whole" line or a "delta" line followed by its
 * chunk lines. Fields are separated by single spaces, and paths are percent-escaped so they
 * contain no spaces. ParseManifest reads the layout that WriteManifest produces and rejects
 * malformed numbers, digests and paths. It also rejects paths that leave the folder or name the
 * launcher's files, duplicate or nested file paths, and chunks that do not cover a delta or exceed
 * the decoder's limits.
 */
#include "delta_manifest.h"

#include <charconv>
#include <set>

#include "launcher_files.h"

namespace quen::delta {
namespace {

// Splits on every single space, so two spaces give an empty field. An empty line still yields one
// empty field, which makes f[0] always present.
std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t end = line.find(' ', start);
        fields.push_back(
            line.substr(start, end == std::string_view::npos ? line.npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return fields;
}

bool ParseNumber(std::string_view text, std::uint64_t& value, int base = 10) {
    // More than 20 characters cannot be a valid 64-bit number; from_chars rejects signs and
    // overflow, and the whole text must be consumed.
    if (text.empty() || text.size() > 20) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

bool UnescapePath(std::string_view text, std::string& path) {
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%') {
            path.push_back(c);
            continue;
        }
        std::uint64_t byte = 0;
        // A '%' needs two hex digits after it, so "a%20b" gives "a b" while a trailing "%4" is
        // refused.
        if (i + 2 >= text.size() || !ParseNumber(text.substr(i + 1, 2), byte, 16)) return false;
        path.push_back(char(byte));
        i += 2;
    }
    return true;
}

// A path the extraction would put at the same place, inside the folder, and
// not one of the launcher's own files.
bool IsPlainPath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    // A NUL byte can only arrive through "%00"; a backslash is refused as well as '/'.
    if (path.find('\0') != path.npos || path.find('\\') != path.npos) return false;
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string_view part =
            path.substr(start, end == path.npos ? path.npos : end - start);
        // Empty, "." and ".." components are refused, which catches "a//b" and any climb out of
        // the folder.
        if (part.empty() || part == "." || part == "..") return false;
        if (first && part == kLauncherFolder) return false;
        first = false;
        if (end == path.npos) break;
        start = end + 1;
    }
    // Only the exact version file paths are refused; other paths at the top level are allowed.
    return path != kLocalVersionFile && path != kServerVersionFile;
}

bool ParsePath(std::string_view text, std::string& path) {
    return UnescapePath(text, path) && IsPlainPath(path);
}

bool ParseMode(std::string_view text, mode_t& mode) {
    std::uint64_t value = 0;
    // Octal at most 07777, which covers the permission, setuid, setgid and sticky bits.
    if (!ParseNumber(text, value, 8) || value > 07777) return false;
    mode = mode_t(value);
    return true;
}

bool ParseTime(std::string_view text, std::time_t& time) {
    std::uint64_t value = 0;
    // Read as unsigned decimal and capped at INT64_MAX, so the value fits a 64-bit time_t.
    if (!ParseNumber(text, value) || value > std::uint64_t(INT64_MAX)) return false;
    time = std::time_t(value);
    return true;
}

std::string Octal(mode_t mode) {
    char digits[12];
    // Written without a leading zero, so 0644 becomes "644", which ParseMode reads back in base 8.
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, unsigned(mode), 8);
    return std::string(digits, r.ptr);
}

}  // namespace

const char* ManifestErrorName(ManifestError error) {
    switch (error) {
        case ManifestError::kOk:
            return "ok";
        case ManifestError::kNoMagic:
            return "no-magic";
        case ManifestError::kUnknownLine:
            return "unknown-line";
        case ManifestError::kFieldCount:
            return "field-count";
        case ManifestError::kBadNumber:
            return "bad-number";
        case ManifestError::kBadDigest:
            return "bad-digest";
        case ManifestError::kBadPath:
            return "bad-path";
        case ManifestError::kMissingWords:
            return "missing-words";
        case ManifestError::kChunkWithoutFile:
            return "chunk-without-file";
        case ManifestError::kChunksDisagree:
            return "chunks-disagree";
        case ManifestError::kDuplicatePath:
            return "duplicate-path";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

std::string EscapePath(std::string_view path) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from '!' to '~' are kept, except '%'. Space, control bytes, '%' and bytes 0x7f and
        // up become %XX, so "a b%" becomes "a%20b%25".
        if (byte > ' ' && byte < 0x7f && c != '%') {
            text.push_back(c);
        } else {
            text.push_back('%');
            text.push_back(kDigits[byte >> 4]);
            text.push_back(kDigits[byte & 15]);
        }
    }
    return text;
}

std::string WriteManifest(const DeltaManifest& manifest) {
    // Every line ends with LF, including the last, which the parser requires.
    std::string text = std::string(kManifestMagic) + "\n";
    text += "from " + manifest.fromWord + "\n";
    text += "to " + manifest.toWord + "\n";
    for (const DeltaFolder& folder : manifest.folders)
        text += "folder " + Octal(folder.mode) + " " + EscapePath(folder.path) + "\n";
    for (const DeltaFile& file : manifest.files) {
        const std::string attributes =
            Octal(file.mode) + " " + std::to_string(std::int64_t(file.modified)) + " ";
        const std::string newPart = std::to_string(file.newSize) + " " + ToHex(file.newSha256) +
                                    " " + EscapePath(file.path);
        if (file.kind == DeltaFile::Kind::kWhole) {
            text += "whole " + file.entry + " " + attributes + newPart + "\n";
            continue;
        }
        text += "delta " + attributes + std::to_string(file.oldSize) + " " + ToHex(file.oldSha256) +
                " " + newPart + "\n";
        // Chunk lines follow their delta line directly; the parser attaches them to the most
        // recent delta.
        for (const DeltaChunk& chunk : file.chunks)
            text += "chunk " + chunk.entry + " " + std::to_string(chunk.oldOffset) + " " +
                    std::to_string(chunk.oldLength) + " " + std::to_string(chunk.newLength) + "\n";
    }
    return text;
}

unsigned ChunkWindowLog(const DeltaChunk& chunk) {
    const std::uint64_t span = chunk.oldLength + chunk.newLength;
    unsigned log = 10;  // ZSTD_WINDOWLOG_MIN
    while (log < 63 && (std::uint64_t(1) << log) < span) ++log;
    return log;
}

ManifestError ParseManifest(std::string_view text, DeltaManifest& manifest) {
    manifest = DeltaManifest{};
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Text after the last LF, such as a final line without one, fails the parse.
        if (end == text.npos) return ManifestError::kFieldCount;  // every line ends with LF
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.empty() || lines[0] != kManifestMagic) return ManifestError::kNoMagic;

    bool haveFrom = false, haveTo = false;
    std::set<std::string> paths;
    // The pointer is cleared by closeDelta before manifest.files grows again, so a reallocation
    // never leaves it dangling.
    DeltaFile* open = nullptr;  // the delta file that chunk lines extend
    // A delta's chunks must add up to its new size; checked when it closes.
    auto closeDelta = [&open]() {
        if (!open) return true;
        std::uint64_t total = 0;
        for (const DeltaChunk& chunk : open->chunks) total += chunk.newLength;
        // A delta with no chunks is refused even when its new size is 0.
        const bool whole = total == open->newSize && !open->chunks.empty();
        open = nullptr;
        return whole;
    };
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string_view> f = Split(lines[i]);
        const std::string_view kind = f[0];
        if (kind == "from" || kind == "to") {
            if (f.size() != 2 || f[1].empty()) return ManifestError::kFieldCount;
            bool& have = kind == "from" ? haveFrom : haveTo;
            // A second "from" or "to" line is refused.
            if (have) return ManifestError::kMissingWords;
            have = true;
            (kind == "from" ? manifest.fromWord : manifest.toWord) = std::string(f[1]);
        } else if (kind == "folder") {
            if (f.size() != 3) return ManifestError::kFieldCount;
            // A folder line closes any open delta, so chunk lines after it fail with
            // kChunkWithoutFile.
            if (!closeDelta()) return ManifestError::kChunksDisagree;
            DeltaFolder folder;
            if (!ParseMode(f[1], folder.mode)) return ManifestError::kBadNumber;
            if (!ParsePath(f[2], folder.path)) return ManifestError::kBadPath;
            manifest.folders.push_back(std::move(folder));
        } else if (kind == "whole" || kind == "delta") {
            const bool whole = kind == "whole";
            if (f.size() != (whole ? 7u : 8u)) return ManifestError::kFieldCount;
            if (!closeDelta()) return ManifestError::kChunksDisagree;
            DeltaFile file;
            file.kind = whole ? DeltaFile::Kind::kWhole : DeltaFile::Kind::kDelta;
            if (whole) file.entry = std::string(f[1]);
            if (whole && file.entry.empty()) return ManifestError::kFieldCount;
            std::size_t at = whole ? 2 : 1;
            if (!ParseMode(f[at++], file.mode) || !ParseTime(f[at++], file.modified))
                return ManifestError::kBadNumber;
            if (!whole) {
                if (!ParseNumber(f[at++], file.oldSize)) return ManifestError::kBadNumber;
                const auto digest = Sha256FromHex(f[at++]);
                if (!digest) return ManifestError::kBadDigest;
                file.oldSha256 = *digest;
            }
            if (!ParseNumber(f[at++], file.newSize)) return ManifestError::kBadNumber;
            const auto digest = Sha256FromHex(f[at++]);
            if (!digest) return ManifestError::kBadDigest;
            file.newSha256 = *digest;
            if (!ParsePath(f[at], file.path)) return ManifestError::kBadPath;
            // Only file paths enter `paths`; folder paths are compared against them at the end.
            if (!paths.insert(file.path).second) return ManifestError::kDuplicatePath;
            manifest.files.push_back(std::move(file));
            if (!whole) open = &manifest.files.back();
        } else if (kind == "chunk") {
            if (f.size() != 5 || f[1].empty()) return ManifestError::kFieldCount;
            if (!open) return ManifestError::kChunkWithoutFile;
            DeltaChunk chunk;
            chunk.entry = std::string(f[1]);
            if (!ParseNumber(f[2], chunk.oldOffset) || !ParseNumber(f[3], chunk.oldLength) ||
                !ParseNumber(f[4], chunk.newLength))
                return ManifestError::kBadNumber;
            // The offset is checked first, so oldSize - oldOffset cannot wrap. The chunk length
            // and window limits bound what a decoder must hold.
            if (chunk.oldOffset > open->oldSize ||
                chunk.oldLength > open->oldSize - chunk.oldOffset ||
                chunk.newLength > kMaxChunkBytes || ChunkWindowLog(chunk) > kMaxWindowLog)
                return ManifestError::kChunksDisagree;
            open->chunks.push_back(std::move(chunk));
        } else {
            return ManifestError::kUnknownLine;
        }
    }
    // The last delta is closed here, because no following line closes it.
    if (!closeDelta()) return ManifestError::kChunksDisagree;
    if (!haveFrom || !haveTo) return ManifestError::kMissingWords;
    // A file whose path is also a folder of another file or folder could
    // never take its place: the commit would stop half-way through.
    auto folderOfAFile = [&paths](const std::string& path) {
        // Every prefix ending before a '/' is checked: for "a/b/c" these are "a" and "a/b".
        for (std::size_t slash = path.find('/'); slash != path.npos;
             slash = path.find('/', slash + 1))
            if (paths.count(path.substr(0, slash))) return true;
        return false;
    };
    for (const DeltaFile& file : manifest.files)
        if (folderOfAFile(file.path)) return ManifestError::kDuplicatePath;
    for (const DeltaFolder& folder : manifest.folders)
        if (paths.count(folder.path) || folderOfAFile(folder.path))
            return ManifestError::kDuplicatePath;
    return ManifestError::kOk;
}

}  // namespace quen::delta
