#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "delta_manifest.h"

namespace quen::delta {

// One file of the new version that a delta archive carries.
struct DeltaInput {
    std::string path;               // relative, components joined by '/'
    std::filesystem::path newFile;  // where its new bytes are read
    mode_t mode = 0644;
    std::time_t modified = 0;
    std::optional<std::filesystem::path> oldFile;  // the old version's file, if it has one
};

struct DeltaOptions {
    int level = 3;  // zstd's own default, what `zstd --patch-from` uses
    // New bytes per zstd frame, and how far before and after the same place
    // of the old file the frame's reference reaches: enough for data that
    // moved by up to the margin, while the decoder holds at most one chunk.
    std::uint64_t chunkBytes = std::uint64_t(128) << 20;
    std::uint64_t marginBytes = std::uint64_t(32) << 20;
};

struct DeltaSummary {
    std::size_t wholeFiles = 0;
    std::size_t deltaFiles = 0;
    std::uint64_t newBytes = 0;  // the size of every carried file, together
};

// Writes the delta archive from version `from` to `to` at `archive`,
// through a temporary file beside it renamed into place once complete.
// A file without an old one, or whose delta would not be smaller than the
// file, goes in whole. False with `error` set on failure; nothing is then
// left at `archive` or beside it.
bool WriteDeltaArchive(const std::filesystem::path& archive, const std::string& from,
                       const std::string& to, const std::vector<DeltaFolder>& folders,
                       const std::vector<DeltaInput>& files, const DeltaOptions& options,
                       DeltaSummary& summary, std::string& error);

// The chunks of a new file of `newSize` bytes over an old one of `oldSize`.
std::vector<DeltaChunk> PlanChunks(std::uint64_t oldSize, std::uint64_t newSize,
                                   const DeltaOptions& options);

}  // namespace quen::delta
