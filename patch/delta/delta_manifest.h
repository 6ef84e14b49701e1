#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

namespace quen::delta {

// A delta archive is a ZIP file. Its entry kManifestName (stored, written
// after the data it describes) is a text that says what the others are:
//
//   quen-delta 1
//   from <old version word>
//   to <new version word>
//   folder <mode> <path>
//   whole <entry> <mode> <mtime> <new size> <new sha256> <path>
//   delta <mode> <mtime> <old size> <old sha256> <new size> <new sha256> <path>
//   chunk <entry> <old offset> <old length> <new length>
//
// one item per line, LF-terminated. `mode` is octal permission bits, `mtime`
// seconds since 1970, sizes and offsets decimal, digests 64 hex digits,
// paths relative to the installation folder with '/' between components and
// every byte outside '!'..'~' and '%' itself written as %XX. A "whole" file's
// bytes are the ZIP entry <entry>; a "delta" file is the concatenation of its
// "chunk" lines, in order, each a zstd frame in ZIP entry <entry> made with
// bytes <old offset> .. +<old length> of the installed old file as its
// reference prefix, decoding to <new length> bytes. Entry names are short
// and carry no path, so no extraction rule applies to them.
inline constexpr const char* kManifestName = "quen-delta.txt";
inline constexpr const char* kManifestMagic = "quen-delta 1";
// Caps that keep a damaged or hostile manifest from asking for much memory.
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t(16) << 20;
inline constexpr std::uint64_t kMaxChunkBytes = std::uint64_t(512) << 20;
// The largest window zstd decodes on 64-bit systems (ZSTD_WINDOWLOG_MAX_64).
inline constexpr unsigned kMaxWindowLog = 31;

struct DeltaChunk {
    std::string entry;
    std::uint64_t oldOffset = 0;
    std::uint64_t oldLength = 0;
    std::uint64_t newLength = 0;
};

struct DeltaFile {
    enum class Kind { kWhole, kDelta };
    Kind kind = Kind::kWhole;
    std::string path;
    std::string entry;  // whole files only
    mode_t mode = 0644;
    std::time_t modified = 0;
    std::uint64_t oldSize = 0;  // delta files only
    Sha256Digest oldSha256{};   // delta files only
    std::uint64_t newSize = 0;
    Sha256Digest newSha256{};
    std::vector<DeltaChunk> chunks;  // delta files only
};

struct DeltaFolder {
    std::string path;
    mode_t mode = 0755;
};

struct DeltaManifest {
    std::string fromWord;
    std::string toWord;
    std::vector<DeltaFolder> folders;
    std::vector<DeltaFile> files;
};

enum class ManifestError {
    kOk,
    kNoMagic,           // the first line is not kManifestMagic
    kUnknownLine,       // a line of no known kind
    kFieldCount,        // a line with too few or too many fields
    kBadNumber,         // a size, offset, time or mode that is not a number
    kBadDigest,         // not 64 hex digits
    kBadPath,           // a path that leaves the folder, is empty or badly escaped
    kMissingWords,      // no "from" or no "to" line, or one given twice
    kChunkWithoutFile,  // a chunk line before any delta line, or after a whole one
    kChunksDisagree,    // a delta's chunks do not add up to its new size, lie
                        // outside its old file, or are too large
    kDuplicatePath,     // two files at one path, or a file where a folder must be
};

const char* ManifestErrorName(ManifestError error);

std::string EscapePath(std::string_view path);

std::string WriteManifest(const DeltaManifest& manifest);
ManifestError ParseManifest(std::string_view text, DeltaManifest& manifest);

// The window a chunk needs: reference and output must both fit in it.
unsigned ChunkWindowLog(const DeltaChunk& chunk);

}  // namespace quen::delta
