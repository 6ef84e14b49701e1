#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "patch_plan.h"

namespace quen::patchmake {

struct ArchivedEntry {
    std::string name;  // as stored: folders end with '/'
    std::uint16_t method = 0;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
};

// The external attributes an entry is written with. Entries are marked as made
// on Unix: the mode in the upper 16 bits carries the permission bits
// (executable files stay executable, read-only files read-only), and the
// MS-DOS attribute byte below it says read-only and folder for tools that read
// only that.
std::uint32_t ExternalAttributes(const TreeItem& item);

// Writes the archive of `entries` to `archive`, through a temporary file
// beside it that is renamed into place only once the archive is complete, so
// a server never offers half an archive. Each file is deflated, or stored
// when deflating would not make it smaller. Returns false with `error` set on
// failure; nothing is then left at `archive` or beside it.
bool WritePatchArchive(const std::filesystem::path& archive,
                       const std::vector<PlannedEntry>& entries,
                       std::vector<ArchivedEntry>& written, std::string& error);

// The bytes of the server's version file: the word and CRLF.
std::string VersionFileBytes(const std::string& word);

// Writes the server's version file, through a temporary file renamed into
// place.
bool WriteVersionFile(const std::filesystem::path& file, const std::string& word,
                      std::string& error);

// Writes `bytes` to `file` through a temporary file beside it renamed into
// place, so a server never offers half of it.
bool WriteFileInPlace(const std::filesystem::path& file, const std::string& bytes,
                      std::string& error);

}  // namespace quen::patchmake
