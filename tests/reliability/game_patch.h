#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quen::testing {

// The files of an installation, by path relative to its folder ('/'-separated).
using FileMap = std::map<std::string, std::string>;

// What a patch should look like: how many files and how big.
struct PatchShape {
    std::size_t keptFiles = 4;      // old files the patch leaves alone
    std::size_t replacedFiles = 6;  // old files the patch replaces
    std::size_t addedFiles = 6;     // files only the new version has
    std::size_t smallFileSize = 3000;
    std::size_t largeFiles = 1;  // of the replaced files, these are large
    std::size_t largeFileSize = 256 * 1024;
    std::uint32_t seed = 1;
    // What the files hold: a mix, or only text (which deflate shrinks a
    // hundredfold), or only noise (which it cannot shrink).
    enum class Fill { kMixed, kText, kNoise } fill = Fill::kMixed;
};

// An installation at the old version, and the patch archive that brings it to
// the new one. Some files compress well and some do not, so the archive holds
// both stored-like and deflated work.
struct GamePatch {
    std::string oldVersion = "1.0.2";
    std::string newVersion = "1.0.3";
    FileMap oldFiles;     // the game files before the patch
    FileMap newFiles;     // the game files after it: the old ones overlaid with the archive's
    std::string archive;  // the archive's bytes

    std::string archiveName() const { return newVersion + ".zip"; }
};

GamePatch MakeGamePatch(const PatchShape& shape);

// Writes the old game files and the local version file into `folder`,
// replacing what was there (the settings and start.bat are left alone).
void WriteOldInstallation(const std::filesystem::path& folder, const GamePatch& patch);

// Names the launcher itself keeps in the installation folder, besides the game files.
bool IsLauncherFile(const std::string& relative, const GamePatch& patch);
// A temporary file of an extraction that was stopped: ".quenpatch-*.tmp".
bool IsExtractionTempFile(const std::string& relative);
// Every such temporary file anywhere under `root`, by full path.
std::vector<std::string> TempFilesIn(const std::filesystem::path& root);

// After a run that failed or was stopped: every game file holds its old or
// its new content (a file the old version lacks may be missing), nothing
// else appeared, and the local version file names the new version only when
// every game file is new. Returns "" when all holds, else what is wrong.
std::string CheckConsistent(const std::filesystem::path& folder, const GamePatch& patch);

// The game files are exactly `expected` (the launcher's own files and
// leftover temporary files aside) and the local version file holds `version`.
std::string CheckInstallation(const std::filesystem::path& folder, const FileMap& expected,
                              const std::string& version);

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace quen::testing
