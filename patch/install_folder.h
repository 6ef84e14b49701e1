#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"
#include "zip_reader.h"

namespace quen {

enum class InstallError {
    kOk,
    kOpenFolderFailed,  // the installation folder itself cannot be opened
    kSymlinkInPath,     // a component of the target path is a symbolic link
    kNotAFolder,        // a component of the target path is a file
    kCreateFolderFailed,
    kNoFileName,  // the path names the installation folder itself
    kCreateFileFailed,
    kWriteFailed,
    kSetTimeFailed,
    kSetAttributesFailed,
    kReplaceFailed,  // the finished file could not take the target's place
};

const char* InstallErrorName(InstallError error);

class InstallFolder;

// A file being written beside its target. Where the file system allows it,
// it has no name until commit() links it in, so a killed process leaves
// nothing behind; elsewhere it has a temporary name of the process
// (".quenpatch-<pid>-<n>.tmp") that a later extraction sweeps away once that
// process is gone. Its data arrive through the ZipSink interface; commit()
// gives it its time and mode and puts it in the target's place in one step.
// Dropped without commit, it is removed and the target keeps what it held.
class PendingFile : public ZipSink {
public:
    PendingFile() = default;
    ~PendingFile() override;
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;

    bool write(const unsigned char* data, std::size_t size) override;
    InstallError commit(std::time_t modified, mode_t mode);

    // Asks for the writes that follow to go straight to the disk, past the
    // page cache, for a large file made from a buffer of our own: each write
    // waits for the device, so the caller writes from a thread of its own,
    // and the data reach the disk while the file is being made instead of
    // all at once when it is put in place, taking no memory meanwhile.
    // Only writes of whole pages from page-aligned memory can go that way;
    // the first one that cannot (a file's short tail), or that the file
    // system refuses, turns the file back to ordinary writes. False when
    // the file system has no such writes (nothing changes then).
    bool writeThroughToDisk();
    bool writesThroughToDisk() const { return direct_; }
    static constexpr std::size_t kDiskAlignment = 4096;

    int lastErrno() const { return errno_; }

private:
    friend class InstallFolder;
    void discard();
    InstallError commitUnnamed();
    // Closes the file and renames it from its temporary name over the target.
    InstallError closeAndReplace();

    InstallFolder* owner_ = nullptr;  // outlives this
    int folderFd_ = -1;               // borrowed from the InstallFolder
    UniqueFd fd_;
    bool unnamed_ = false;
    std::string tempName_;  // a named file's name, or the name an unnamed one is linked at
    std::string targetName_;
    bool writeFailed_ = false;
    int errno_ = 0;
    bool direct_ = false;        // O_DIRECT is on
    std::uint64_t written_ = 0;  // bytes so far; direct writes need an aligned offset

    bool writeAll(const unsigned char* data, std::size_t size);
    void stopDirect();
};

// The installation folder (the current directory when it is opened), reached
// only through descriptors: every folder on a target path is opened without
// following symbolic links, and files are created inside the opened folder.
// A link in the installation therefore fails the entry that would pass
// through it, instead of leading the write elsewhere. The folders of the last
// path stay open, so the entries of one folder cost no extra lookups.
//
// Folder modes wait until finish(), as tar applies them: a folder the archive
// makes read-only must still take the files that follow it. A folder an
// earlier patch left without owner access is opened up for the run and given
// its mode back at finish().
class InstallFolder {
public:
    // `unnamedTempFiles` off makes every temporary file a named one, as on a
    // file system that refuses unnamed files.
    InstallError open(bool unnamedTempFiles = true);
    // The same over the folder `folderFd` instead of the current directory.
    InstallError openAt(int folderFd, bool unnamedTempFiles = true);

    // Checks, changing nothing, that a file could later be put at `relative`:
    // no link or file stands where a folder of its path must be, and no
    // folder stands at its own name. Missing folders are fine.
    InstallError checkTarget(std::string_view relative);

    // Moves the finished file `fromName` of folder `fromFolder` to
    // `relative` in one rename, creating the missing folders of its path.
    // A file no longer at `fromName` was moved by an earlier attempt:
    // `alreadyPlaced` says so and nothing changes.
    InstallError placeFile(std::string_view relative, int fromFolder, const std::string& fromName,
                           bool& alreadyPlaced);

    // Makes the renames of placeFile() durable: syncs every folder that took
    // a file.
    void syncPlaced();

    // Creates the folder at `relative` (components joined by '/') and every
    // missing parent; finish() gives it `mode`. An empty path is the
    // installation folder itself, which is left as it is.
    InstallError makeFolder(std::string_view relative, mode_t mode);

    // Creates the missing folders of `relative` and a new temporary file
    // beside its target.
    InstallError beginFile(std::string_view relative, PendingFile& file);

    // Applies the folder modes, deepest folders first.
    void finish();

    int lastErrno() const { return errno_; }

private:
    friend class PendingFile;

    // Makes the open folder chain end at the folder holding `components`
    // (creating what is missing); the descriptor of that folder is
    // chain_.back().
    InstallError enterFolders(const std::vector<std::string_view>& components);
    // Opens (or makes, then opens) folder `name` in `parent`, whose path from
    // the installation folder is `path`, giving its owner access for the run.
    UniqueFd openFolder(int parent, const std::string& name, const std::string& path);
    void ensureOwnerAccess(int fd, const std::string& path);
    // Removes the named temporary files that dead processes left in a folder.
    void sweep(int folderFd, const std::string& path);
    std::string nextTempName();

    struct OpenFolder {
        std::string name;
        UniqueFd fd;
    };
    std::vector<OpenFolder> chain_;  // chain_[0] is the installation folder
    std::string tempPrefix_;         // ".quenpatch-<pid>-": unique between processes
    unsigned long tempCounter_ = 0;
    bool unnamed_ = true;
    bool finishing_ = false;
    std::set<std::string> swept_;          // folders already swept in this run
    std::map<std::string, mode_t> modes_;  // folder path -> mode for finish()
    std::set<std::string> placedIn_;       // folders placeFile() renamed into
    int errno_ = 0;
};

}  // namespace quen
