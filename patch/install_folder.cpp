#include "install_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace quen {

const char* InstallErrorName(InstallError error) {
    switch (error) {
        case InstallError::kOk:
            return "ok";
        case InstallError::kOpenFolderFailed:
            return "open-folder-failed";
        case InstallError::kSymlinkInPath:
            return "symlink-in-path";
        case InstallError::kNotAFolder:
            return "not-a-folder";
        case InstallError::kCreateFolderFailed:
            return "create-folder-failed";
        case InstallError::kNoFileName:
            return "no-file-name";
        case InstallError::kCreateFileFailed:
            return "create-file-failed";
        case InstallError::kWriteFailed:
            return "write-failed";
        case InstallError::kSetTimeFailed:
            return "set-time-failed";
        case InstallError::kSetAttributesFailed:
            return "set-attributes-failed";
        case InstallError::kReplaceFailed:
            return "replace-failed";
    }
    return "unknown";
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t cut = path.find('/');
        parts.push_back(path.substr(0, cut));
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

}  // namespace

// ---- PendingFile

PendingFile::~PendingFile() { discard(); }

PendingFile::PendingFile(PendingFile&& other) noexcept { *this = std::move(other); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        folderFd_ = std::exchange(other.folderFd_, -1);
        fd_ = std::move(other.fd_);
        tempName_ = std::move(other.tempName_);
        targetName_ = std::move(other.targetName_);
        other.tempName_.clear();
        writeFailed_ = other.writeFailed_;
        errno_ = other.errno_;
    }
    return *this;
}

void PendingFile::discard() {
    fd_.reset();
    if (!tempName_.empty()) ::unlinkat(folderFd_, tempName_.c_str(), 0);
    tempName_.clear();
}

bool PendingFile::write(const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd_.get(), data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            writeFailed_ = true;
            return false;
        }
        data += done;
        size -= std::size_t(done);
    }
    return true;
}

InstallError PendingFile::commit(std::time_t modified, mode_t mode) {
    if (writeFailed_) return InstallError::kWriteFailed;
    // Last access now, last modification as the archive says.
    const struct timespec times[2] = {{0, UTIME_NOW}, {modified, 0}};
    if (::futimens(fd_.get(), times) != 0) {
        errno_ = errno;
        return InstallError::kSetTimeFailed;
    }
    if (::fchmod(fd_.get(), mode) != 0) {
        errno_ = errno;
        return InstallError::kSetAttributesFailed;
    }
    if (!fd_.close()) {
        errno_ = errno;
        return InstallError::kWriteFailed;
    }
    // The rename replaces the target in one step: a reader sees the old file
    // or the new one, never a part. The data are not synced first; the rename
    // protects against the launcher stopping half-way, not against a power
    // loss, and a sync per file would cost more than the whole extraction.
    if (::renameat(folderFd_, tempName_.c_str(), folderFd_, targetName_.c_str()) != 0) {
        errno_ = errno;
        return InstallError::kReplaceFailed;
    }
    tempName_.clear();
    return InstallError::kOk;
}

// ---- InstallFolder

InstallError InstallFolder::open() {
    chain_.clear();
    UniqueFd root(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        errno_ = errno;
        return InstallError::kOpenFolderFailed;
    }
    chain_.push_back({std::string(), std::move(root)});
    tempPrefix_ = ".quenpatch-" + std::to_string(::getpid()) + "-";
    return InstallError::kOk;
}

InstallError InstallFolder::enterFolders(const std::vector<std::string_view>& components) {
    // Keep the part of the open chain that the new path shares.
    std::size_t shared = 0;
    while (shared < components.size() && shared + 1 < chain_.size() &&
           chain_[shared + 1].name == components[shared])
        ++shared;
    chain_.resize(shared + 1);

    for (std::size_t i = shared; i < components.size(); ++i) {
        const std::string name(components[i]);
        const int parent = chain_.back().fd.get();
        UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
        if (!fd && errno == ENOENT) {
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
                errno_ = errno;
                return InstallError::kCreateFolderFailed;
            }
            fd.reset(::openat(parent, name.c_str(), kFolderFlags));
        }
        if (!fd) {
            errno_ = errno;
            struct stat st {};
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) return InstallError::kSymlinkInPath;
                if (!S_ISDIR(st.st_mode)) return InstallError::kNotAFolder;
            }
            return InstallError::kCreateFolderFailed;
        }
        chain_.push_back({name, std::move(fd)});
    }
    return InstallError::kOk;
}

InstallError InstallFolder::makeFolder(std::string_view relative, mode_t mode) {
    if (chain_.empty()) return InstallError::kOpenFolderFailed;
    if (relative.empty()) return InstallError::kOk;
    if (InstallError e = enterFolders(SplitPath(relative)); e != InstallError::kOk) return e;
    if (::fchmod(chain_.back().fd.get(), mode) != 0) {
        errno_ = errno;
        return InstallError::kSetAttributesFailed;
    }
    return InstallError::kOk;
}

InstallError InstallFolder::beginFile(std::string_view relative, PendingFile& file) {
    if (chain_.empty()) return InstallError::kOpenFolderFailed;
    std::vector<std::string_view> components = SplitPath(relative);
    if (components.empty()) return InstallError::kNoFileName;
    const std::string_view fileName = components.back();
    components.pop_back();
    if (InstallError e = enterFolders(components); e != InstallError::kOk) return e;

    file = PendingFile();
    file.folderFd_ = chain_.back().fd.get();
    file.targetName_ = std::string(fileName);
    // A short name of our own: the target's name may already be as long as
    // a name can be. O_EXCL makes it ours alone; a clash just takes the next.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = tempPrefix_ + std::to_string(++tempCounter_) + ".tmp";
        const int fd = ::openat(file.folderFd_, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.fd_.reset(fd);
            file.tempName_ = std::move(name);
            return InstallError::kOk;
        }
        if (errno != EEXIST) break;
    }
    errno_ = errno;
    return InstallError::kCreateFileFailed;
}

}  // namespace quen
