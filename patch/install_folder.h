#pragma once

#include <sys/types.h>

#include <ctime>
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

// A file being written beside its target under a temporary name. Its data
// arrive through the ZipSink interface; commit() gives it its time and mode
// and renames it over the target. Dropped without commit, it is removed and
// the target keeps what it held.
class PendingFile : public ZipSink {
public:
    PendingFile() = default;
    ~PendingFile() override;
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;

    bool write(const unsigned char* data, std::size_t size) override;
    InstallError commit(std::time_t modified, mode_t mode);

    int lastErrno() const { return errno_; }

private:
    friend class InstallFolder;
    void discard();

    int folderFd_ = -1;  // borrowed from the InstallFolder, which outlives this
    UniqueFd fd_;
    std::string tempName_;
    std::string targetName_;
    bool writeFailed_ = false;
    int errno_ = 0;
};

// The installation folder (the current directory when it is opened), reached
// only through descriptors: every folder on a target path is opened without
// following symbolic links, and files are created inside the opened folder.
// A link in the installation therefore fails the entry that would pass
// through it, instead of leading the write elsewhere. The folders of the last
// path stay open, so the entries of one folder cost no extra lookups.
class InstallFolder {
public:
    InstallError open();

    // Creates the folder at `relative` (components joined by '/') and every
    // missing parent, then gives it `mode`. An empty path is the installation
    // folder itself, which is left as it is.
    InstallError makeFolder(std::string_view relative, mode_t mode);

    // Creates the missing folders of `relative` and a new temporary file
    // beside its target.
    InstallError beginFile(std::string_view relative, PendingFile& file);

    int lastErrno() const { return errno_; }

private:
    // Makes the open folder chain end at the folder holding `components`
    // (creating what is missing); the descriptor of that folder is
    // chain_.back().
    InstallError enterFolders(const std::vector<std::string_view>& components);

    struct OpenFolder {
        std::string name;
        UniqueFd fd;
    };
    std::vector<OpenFolder> chain_;  // chain_[0] is the installation folder
    std::string tempPrefix_;         // ".quenpatch-<pid>-": unique between processes
    unsigned long tempCounter_ = 0;
    int errno_ = 0;
};

}  // namespace quen
