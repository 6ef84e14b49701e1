/*
 * Helpers that build version trees with fixed bytes, permission bits and times, compare an
 * installation against such a tree, and run a program with its output captured. WriteTreeFile,
 * RandomBytes and TextBytes give the same files on every run, so tests can compare trees byte for
 * byte. TreeDifferences returns "path: reason" strings, so an empty vector means the installation
 * matches. RunProcess spawns a program, waits for it and returns its exit code with its standard
 * output and error.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

// The child gets this process's environment through posix_spawn.
extern char** environ;

namespace quen::testing {

namespace fs = std::filesystem;

// A fixed modification time (an even second, as MS-DOS times have no odd ones).
inline constexpr std::time_t kTreeTime = 1700000000;

// A missing or unreadable file reads as an empty string instead of throwing, so callers can poll
// or compare it.
inline std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes a file of a version's tree with the given permission bits and time.
inline void WriteTreeFile(const fs::path& root, const std::string& relative,
                          const std::string& bytes, mode_t mode = 0644,
                          std::time_t modified = kTreeTime) {
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    // A file written earlier as read-only, e.g. 0444, gets owner write back so it can be truncated
    // and rewritten.
    if (fs::exists(path)) fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
    ::chmod(path.c_str(), mode);
    // The times are set last because writing changes the modification time; access and
    // modification times both get `modified`.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::string RandomBytes(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes for the same seed and size, and the cast keeps only each
    // output's low 8 bits.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(generator());
    return bytes;
}

inline std::string TextBytes(std::size_t size) {
    std::string text;
    while (text.size() < size) text += "The quick brown fox jumps over the lazy dog. ";
    return text.substr(0, size);
}

// Every difference between the installation `actual` and the version tree
// `expected` (following the tree's links, as the patch does): missing
// paths, kinds, bytes, permission bits, times. Paths in `ignore` are skipped,
// and what `actual` holds beyond `expected` is not a difference.
inline std::vector<std::string> TreeDifferences(const fs::path& actual, const fs::path& expected,
                                                const std::set<std::string>& ignore) {
    std::vector<std::string> differences;
    for (auto it = fs::recursive_directory_iterator(expected);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), expected).string();
        if (ignore.count(relative)) continue;
        const fs::path path = actual / relative;
        struct stat want {
        }, got{};
        ::stat(it->path().c_str(), &want);
        if (::lstat(path.c_str(), &got) != 0) {
            differences.push_back(relative + ": missing");
            continue;
        }
        if ((want.st_mode & S_IFMT) != (got.st_mode & S_IFMT)) {
            differences.push_back(relative + ": other kind");
            continue;
        }
        // For folders, only existence and kind are compared.
        if (S_ISDIR(want.st_mode)) continue;
        if (ReadBytes(path) != ReadBytes(it->path())) differences.push_back(relative + ": bytes");
        if ((want.st_mode & 0777) != (got.st_mode & 0777))
            differences.push_back(relative + ": mode " + std::to_string(got.st_mode & 0777));
        if (want.st_mtime != got.st_mtime) differences.push_back(relative + ": time");
    }
    return differences;
}

struct ProcessResult {
    // -1 stays when spawning fails or the child does not exit normally.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `argv` in `folder`, its output and errors caught in files there.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const fs::path& folder,
                                const fs::path& captureFolder) {
    // Both capture files are truncated for each run and removed after reading, so captureFolder is
    // left as it was.
    const fs::path out = captureFolder / "process.out", err = captureFolder / "process.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts in `folder`, while the capture paths are opened as given.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProcessResult result;
    if (spawned != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadBytes(out);
    result.err = ReadBytes(err);
    fs::remove(out);
    fs::remove(err);
    return result;
}

}  // namespace quen::testing
