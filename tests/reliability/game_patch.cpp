/*
 * Builds repeatable test patches from a PatchShape and checks installation folders against them.
 * MakeGamePatch draws every file's bytes from one seeded generator, overlays the changed files on
 * the old ones to form the new installation, and zips the changed files through a temporary file.
 * WriteOldInstallation puts the old state on disk. CheckConsistent and CheckInstallation then both
 * read the folder through GameFilesIn, which skips folders, extraction temporaries, the run's lock
 * and launcher files, and reports symlinks as problems.
 */
#include "game_patch.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "zip_writer.h"

namespace quen::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLocalVersionFile = "QuenVerInfo.ver";

// Random bytes (deflate cannot shrink them) or text (it can).
std::string MakeContent(std::size_t size, std::mt19937& random, bool compressible) {
    // Compressible content repeats one line with a random tile number, so size 5 takes "map t".
    // Noise takes one draw per byte, so the fill also decides how far later files shift in the
    // sequence.
    std::string bytes(size, '\0');
    if (compressible) {
        const std::string line = "map tile " + std::to_string(random() % 1000) + " grass water\n";
        for (std::size_t i = 0; i < size; ++i) bytes[i] = line[i % line.size()];
    } else {
        for (auto& b : bytes) b = static_cast<char>(random());
    }
    return bytes;
}

std::string FileName(std::size_t index, const char* prefix) {
    // Spread over a few folders, one of them nested.
    static const char* const kFolders[] = {"", "data/", "data/maps/", "sound/", "ui/skin/"};
    // The index modulo 5 picks the folder, so index 7 with prefix "file" gives
    // "data/maps/file7.dat". The index in the name keeps indices 0 and 5 apart in the top folder.
    return std::string(kFolders[index % 5]) + prefix + std::to_string(index) + ".dat";
}

}  // namespace

GamePatch MakeGamePatch(const PatchShape& shape) {
    GamePatch patch;
    std::mt19937 random(shape.seed);
    // Outside kMixed the fill overrides each file's own choice, but the generator still advances,
    // so the same seed and fill always give the same bytes.
    const auto Content = [&](std::size_t size, std::mt19937& generator, bool compressible) {
        if (shape.fill != PatchShape::Fill::kMixed)
            compressible = shape.fill == PatchShape::Fill::kText;
        return MakeContent(size, generator, compressible);
    };
    // Holds the replaced and added files. It is both the archive's content and the overlay that
    // turns oldFiles into newFiles.
    FileMap changed;
    for (std::size_t i = 0; i < shape.keptFiles; ++i)
        patch.oldFiles[FileName(i, "kept")] = Content(shape.smallFileSize, random, i % 2 == 0);
    for (std::size_t i = 0; i < shape.replacedFiles; ++i) {
        // The first largeFiles replaced files are large; if largeFiles exceeds replacedFiles,
        // every replaced file is.
        const std::size_t size = i < shape.largeFiles ? shape.largeFileSize : shape.smallFileSize;
        const std::string name = FileName(i, "file");
        patch.oldFiles[name] = Content(size, random, i % 2 == 1);
        // Same size, other bytes: a torn write shows as a mix of both.
        changed[name] = Content(size, random, i % 2 == 1);
    }
    for (std::size_t i = 0; i < shape.addedFiles; ++i)
        changed[FileName(i, "added")] = Content(shape.smallFileSize + i, random, i % 3 != 0);

    patch.newFiles = patch.oldFiles;
    for (const auto& [name, bytes] : changed) patch.newFiles[name] = bytes;

    char pattern[] = "/tmp/quen-patch-XXXXXX";
    // mkstemp only reserves a unique path; the descriptor is closed and ZipWriter reopens the path
    // by name.
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    ZipWriter writer;
    writer.create(pattern);
    std::size_t n = 0;
    for (const auto& [name, bytes] : changed) {
        ZipEntrySpec spec;
        spec.name = name;
        // Some entries stored, unless the archive should be small.
        spec.method = (n++ % 4 == 3 && shape.fill != PatchShape::Fill::kText) ? 0 : 8;
        // The upper 16 bits carry the Unix mode: a regular file, rw-r--r--.
        spec.externalAttributes = 0100644u << 16;
        writer.add(spec, bytes);
    }
    writer.finish();
    patch.archive = ReadBytes(pattern);
    ::unlink(pattern);
    return patch;
}

void WriteOldInstallation(const fs::path& folder, const GamePatch& patch) {
    // Also removes the .quenautopatch folder, so no state of an earlier run survives.
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name != "QuenAutoPatch.ini" && name != "start.bat") fs::remove_all(item.path());
    }
    for (const auto& [name, bytes] : patch.oldFiles) {
        fs::create_directories((folder / name).parent_path());
        WriteBytes(folder / name, bytes);
    }
    WriteBytes(folder / kLocalVersionFile, patch.oldVersion + "\n");
}

bool IsLauncherFile(const std::string& relative, const GamePatch& patch) {
    return relative == "QuenAutoPatch.ini" || relative == "start.bat" ||
           relative == kLocalVersionFile || relative == "QuenVerInfoServ.ver" ||
           relative == patch.archiveName() || relative == "started.txt" ||
           relative.starts_with(".quenautopatch/");
}

bool IsExtractionTempFile(const std::string& relative) {
    const std::string name = fs::path(relative).filename().string();
    // The size check guards the compare. ".quenpatch-ab.tmp" matches; "x.tmp" does not.
    return name.rfind(".quenpatch-", 0) == 0 && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

std::vector<std::string> TempFilesIn(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (IsExtractionTempFile(item.path().filename().string()))
            found.push_back(item.path().string());
    return found;
}

namespace {

// The regular files under `folder` that are neither the launcher's nor
// temporary; folders are not listed.
FileMap GameFilesIn(const fs::path& folder, const GamePatch* patch, std::string& problems) {
    FileMap found;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), folder).generic_string();
        // This comes before the folder check because is_directory follows links. The recursive
        // iterator does not descend into a linked folder by default.
        if (it->is_symlink()) {
            problems += "unexpected link " + relative + "\n";
            continue;
        }
        if (it->is_directory()) continue;
        if (IsExtractionTempFile(relative)) continue;
        // The lock of the run, which stays (empty) between runs.
        if (relative == ".quenautopatch/lock") continue;
        // Given a patch, only its own archive name is skipped. Without one, any path ending in
        // ".zip" is.
        if (patch ? IsLauncherFile(relative, *patch)
                  : (relative == "QuenAutoPatch.ini" || relative == "start.bat" ||
                     relative == kLocalVersionFile || relative == "QuenVerInfoServ.ver" ||
                     relative == "started.txt" || relative.ends_with(".zip") ||
                     relative.starts_with(".quenautopatch/")))
            continue;
        found[relative] = ReadBytes(it->path());
    }
    return found;
}

std::string VersionWordOf(const fs::path& folder) {
    std::string text = ReadBytes(folder / kLocalVersionFile);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::string CheckConsistent(const fs::path& folder, const GamePatch& patch) {
    std::string problems;
    const FileMap found = GameFilesIn(folder, &patch, problems);
    bool allNew = true;
    for (const auto& [name, bytes] : found) {
        const auto oldFile = patch.oldFiles.find(name);
        const auto newFile = patch.newFiles.find(name);
        // Any file outside newFiles is unexpected. A kept file is in both maps with equal bytes,
        // so it counts as old and new at once.
        if (newFile == patch.newFiles.end()) {
            problems += "unexpected file " + name + "\n";
            continue;
        }
        const bool isOld = oldFile != patch.oldFiles.end() && bytes == oldFile->second;
        const bool isNew = bytes == newFile->second;
        if (!isOld && !isNew) problems += "corrupted file " + name + "\n";
        if (!isNew) allNew = false;
    }
    for (const auto& [name, bytes] : patch.newFiles) {
        if (found.count(name)) continue;
        allNew = false;
        // A missing added file is allowed, since the old version never had it, but it still clears
        // allNew. Example: version "1.0.3" with one replaced file still old is reported.
        if (patch.oldFiles.count(name)) problems += "lost file " + name + "\n";
    }
    const std::string version = VersionWordOf(folder);
    if (version != patch.oldVersion && version != patch.newVersion)
        problems += "local version file holds \"" + version + "\"\n";
    if (version == patch.newVersion && !allNew)
        problems += "the local version file names the new version while old files remain\n";
    return problems;
}

std::string CheckInstallation(const fs::path& folder, const FileMap& expected,
                              const std::string& version) {
    std::string problems;
    const FileMap found = GameFilesIn(folder, nullptr, problems);
    // Exact match: each expected file present with equal bytes, and nothing more.
    for (const auto& [name, bytes] : expected) {
        const auto it = found.find(name);
        if (it == found.end())
            problems += "missing " + name + "\n";
        else if (it->second != bytes)
            problems += "differs " + name + "\n";
    }
    for (const auto& [name, bytes] : found)
        if (!expected.count(name)) problems += "unexpected " + name + "\n";
    const std::string word = VersionWordOf(folder);
    if (word != version) problems += "local version is \"" + word + "\", not " + version + "\n";
    return problems;
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace quen::testing
