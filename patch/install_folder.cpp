#include "install_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "folder_names.h"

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
constexpr const char* kTempPrefix = ".quenpatch-";
constexpr const char* kTempSuffix = ".tmp";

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

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives an unnamed file the name `name` in `folderFd`.
int LinkUnnamed(int fd, int folderFd, const char* name) {
    if (::linkat(AT_FDCWD, FdPath(fd).c_str(), folderFd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return -1;
    // Without /proc, linking the descriptor itself needs CAP_DAC_READ_SEARCH.
    const int procErrno = errno;
    if (::linkat(fd, "", folderFd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != EEXIST) errno = procErrno;
    return -1;
}

// The pid in a name ".quenpatch-<pid>-<n>.tmp", or 0 when it is no such name.
pid_t TempFileOwner(std::string_view name) {
    const std::string_view prefix = kTempPrefix, suffix = kTempSuffix;
    if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - suffix.size()) != suffix)
        return 0;
    name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return 0;
    long long pid = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i == dash) continue;
        if (c < '0' || c > '9') return 0;
        if (i < dash && (pid = pid * 10 + (c - '0')) > 0x3fffffff) return 0;
    }
    return pid_t(pid);
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// ---- PendingFile

PendingFile::~PendingFile() { discard(); }

PendingFile::PendingFile(PendingFile&& other) noexcept { *this = std::move(other); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        owner_ = std::exchange(other.owner_, nullptr);
        folderFd_ = std::exchange(other.folderFd_, -1);
        fd_ = std::move(other.fd_);
        unnamed_ = other.unnamed_;
        tempName_ = std::move(other.tempName_);
        targetName_ = std::move(other.targetName_);
        other.tempName_.clear();
        writeFailed_ = other.writeFailed_;
        errno_ = other.errno_;
        direct_ = other.direct_;
        written_ = other.written_;
    }
    return *this;
}

void PendingFile::discard() {
    fd_.reset();  // an unnamed file vanishes with its last descriptor
    if (!tempName_.empty()) ::unlinkat(folderFd_, tempName_.c_str(), 0);
    tempName_.clear();
}

bool PendingFile::writeThroughToDisk() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_DIRECT) != 0) return false;
    direct_ = true;
    return true;
}

void PendingFile::stopDirect() {
    direct_ = false;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags & ~O_DIRECT);
}

bool PendingFile::write(const unsigned char* data, std::size_t size) {
    const auto aligned = [](std::uint64_t value) { return value % kDiskAlignment == 0; };
    if (direct_ && !(aligned(reinterpret_cast<std::uintptr_t>(data)) && aligned(written_)))
        stopDirect();
    // Past the page cache go the whole pages at the head; the rest the
    // ordinary way.
    const std::size_t head = direct_ ? size / kDiskAlignment * kDiskAlignment : 0;
    if (!writeAll(data, head)) return false;
    if (direct_ && head < size) stopDirect();
    return writeAll(data + head, size - head);
}

bool PendingFile::writeAll(const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd_.get(), data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            // A file system that took O_DIRECT may still refuse the write.
            if (errno == EINVAL && direct_) {
                stopDirect();
                continue;
            }
            errno_ = errno;
            writeFailed_ = true;
            return false;
        }
        data += done;
        size -= std::size_t(done);
        written_ += std::uint64_t(done);
        // A short direct write leaves the offset off a page.
        if (direct_ && std::size_t(done) % kDiskAlignment != 0) stopDirect();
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
    if (unnamed_) return commitUnnamed();
    return closeAndReplace();
}

InstallError PendingFile::closeAndReplace() {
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

InstallError PendingFile::commitUnnamed() {
    // A new target takes the file's first name directly; an existing one is
    // replaced by a rename from a short-lived temporary name, which the sweep
    // of a later run removes should this process die in between.
    if (LinkUnnamed(fd_.get(), folderFd_, targetName_.c_str()) == 0) {
        if (!fd_.close()) {
            errno_ = errno;
            return InstallError::kWriteFailed;
        }
        return InstallError::kOk;
    }
    if (errno != EEXIST) {
        errno_ = errno;
        return InstallError::kReplaceFailed;
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = owner_->nextTempName();
        if (LinkUnnamed(fd_.get(), folderFd_, name.c_str()) == 0) {
            tempName_ = std::move(name);
            break;
        }
        if (errno != EEXIST || attempt == 100) {
            errno_ = errno;
            return InstallError::kReplaceFailed;
        }
    }
    return closeAndReplace();
}

// ---- InstallFolder

InstallError InstallFolder::open(bool unnamedTempFiles) {
    return openAt(AT_FDCWD, unnamedTempFiles);
}

InstallError InstallFolder::openAt(int folderFd, bool unnamedTempFiles) {
    chain_.clear();
    swept_.clear();
    modes_.clear();
    placedIn_.clear();
    UniqueFd root(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        errno_ = errno;
        return InstallError::kOpenFolderFailed;
    }
    tempPrefix_ = kTempPrefix + std::to_string(::getpid()) + "-";
    // Naming an unnamed file goes through /proc (see LinkUnnamed); without
    // it, named files and the sweep are the safe course.
    unnamed_ = unnamedTempFiles && (::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0);
    sweep(root.get(), std::string());
    chain_.push_back({std::string(), std::move(root)});
    return InstallError::kOk;
}

std::string InstallFolder::nextTempName() {
    return tempPrefix_ + std::to_string(++tempCounter_) + kTempSuffix;
}

void InstallFolder::sweep(int folderFd, const std::string& path) {
    if (!swept_.insert(path).second) return;
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    const pid_t self = ::getpid();
    ForEachName(listFd, [&](const char* name) {
        const pid_t owner = TempFileOwner(name);
        // Our own pid's files belong to this process; a process that is
        // alive (or whose pid was taken again) may still be writing its own.
        if (owner <= 0 || owner == self || ProcessAlive(owner)) return;
        struct stat st {};
        if (::fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(folderFd, name, 0);
    });
}

void InstallFolder::ensureOwnerAccess(int fd, const std::string& path) {
    // The owner needs all three bits to make files here and to pass through
    // to the folders below; finish() gives the folder its mode back.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IRWXU) == S_IRWXU)
        return;
    if (::fchmod(fd, (st.st_mode & 07777) | S_IRWXU) != 0) return;
    modes_.emplace(path, st.st_mode & 07777);  // a mode from the archive wins
}

UniqueFd InstallFolder::openFolder(int parent, const std::string& name, const std::string& path) {
    UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (!fd && errno == ENOENT) {
        if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fd;
        fd.reset(::openat(parent, name.c_str(), kFolderFlags));
    }
    if (!fd && errno == EACCES && !finishing_) {
        // A folder without read access for its owner cannot be opened to be
        // changed; its path can, through /proc, without following links.
        UniqueFd handle(
            ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (handle && ::fstat(handle.get(), &st) == 0 && st.st_uid == ::geteuid() &&
            ::chmod(FdPath(handle.get()).c_str(), (st.st_mode & 07777) | S_IRWXU) == 0) {
            modes_.emplace(path, st.st_mode & 07777);
            fd.reset(::openat(parent, name.c_str(), kFolderFlags));
        }
        if (!fd) errno = EACCES;
    }
    if (fd && !finishing_) {
        ensureOwnerAccess(fd.get(), path);
        sweep(fd.get(), path);
    }
    return fd;
}

InstallError InstallFolder::enterFolders(const std::vector<std::string_view>& components) {
    // Keep the part of the open chain that the new path shares.
    std::size_t shared = 0;
    while (shared < components.size() && shared + 1 < chain_.size() &&
           chain_[shared + 1].name == components[shared])
        ++shared;
    chain_.resize(shared + 1);

    std::string path;
    for (std::size_t i = 0; i < shared; ++i) {
        if (i > 0) path += '/';
        path += components[i];
    }
    for (std::size_t i = shared; i < components.size(); ++i) {
        const std::string name(components[i]);
        if (i > 0) path += '/';
        path += name;
        const int parent = chain_.back().fd.get();
        UniqueFd fd = openFolder(parent, name, path);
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
    modes_[std::string(relative)] = mode;
    return InstallError::kOk;
}

void InstallFolder::finish() {
    if (chain_.empty()) return;
    finishing_ = true;
    std::vector<std::pair<std::string, mode_t>> modes(modes_.begin(), modes_.end());
    const auto depth = [](const std::string& path) {
        return std::count(path.begin(), path.end(), '/');
    };
    // Children first: a parent that loses its owner's access must not stand
    // in the way of the folders below it.
    std::stable_sort(modes.begin(), modes.end(),
                     [&](const auto& a, const auto& b) { return depth(a.first) > depth(b.first); });
    for (const auto& [path, mode] : modes) {
        if (enterFolders(SplitPath(path)) != InstallError::kOk) continue;
        ::fchmod(chain_.back().fd.get(), mode);
    }
    modes_.clear();
    chain_.resize(1);
    finishing_ = false;
}

InstallError InstallFolder::checkTarget(std::string_view relative) {
    if (chain_.empty()) return InstallError::kOpenFolderFailed;
    const std::vector<std::string_view> components = SplitPath(relative);
    if (components.empty()) return InstallError::kNoFileName;
    // Looked at through descriptors of their own, so that the open chain
    // stays as it is; the walk stops at the first folder still to be made.
    UniqueFd at(::openat(chain_[0].fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; at && i < components.size(); ++i) {
        const std::string name(components[i]);
        struct stat st {};
        if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A folder its owner closed is opened up when the file is placed
            // (see openFolder); what lies beyond it cannot be looked at now.
            if (errno == ENOENT || errno == EACCES) return InstallError::kOk;
            errno_ = errno;
            return InstallError::kCreateFolderFailed;
        }
        if (i + 1 == components.size())
            return S_ISDIR(st.st_mode) ? InstallError::kReplaceFailed : InstallError::kOk;
        if (S_ISLNK(st.st_mode)) return InstallError::kSymlinkInPath;
        if (!S_ISDIR(st.st_mode)) return InstallError::kNotAFolder;
        at.reset(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!at) {
        errno_ = errno;
        return InstallError::kCreateFolderFailed;
    }
    return InstallError::kOk;
}

InstallError InstallFolder::placeFile(std::string_view relative, int fromFolder,
                                      const std::string& fromName, bool& alreadyPlaced) {
    alreadyPlaced = false;
    if (chain_.empty()) return InstallError::kOpenFolderFailed;
    struct stat st {};
    if (::fstatat(fromFolder, fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        alreadyPlaced = true;
        return InstallError::kOk;
    }
    std::vector<std::string_view> components = SplitPath(relative);
    if (components.empty()) return InstallError::kNoFileName;
    const std::string fileName(components.back());
    components.pop_back();
    if (InstallError e = enterFolders(components); e != InstallError::kOk) return e;
    if (::renameat(fromFolder, fromName.c_str(), chain_.back().fd.get(), fileName.c_str()) != 0) {
        errno_ = errno;
        return InstallError::kReplaceFailed;
    }
    std::string folder(relative.substr(0, relative.size() - fileName.size()));
    if (!folder.empty()) folder.pop_back();  // the '/'
    placedIn_.insert(std::move(folder));
    return InstallError::kOk;
}

void InstallFolder::syncPlaced() {
    if (chain_.empty()) return;
    for (const std::string& path : placedIn_) {
        if (path.empty()) {
            ::fsync(chain_[0].fd.get());
        } else if (enterFolders(SplitPath(path)) == InstallError::kOk) {
            ::fsync(chain_.back().fd.get());
        }
    }
    placedIn_.clear();
}

InstallError InstallFolder::beginFile(std::string_view relative, PendingFile& file) {
    if (chain_.empty()) return InstallError::kOpenFolderFailed;
    std::vector<std::string_view> components = SplitPath(relative);
    if (components.empty()) return InstallError::kNoFileName;
    const std::string_view fileName = components.back();
    components.pop_back();
    if (InstallError e = enterFolders(components); e != InstallError::kOk) return e;

    file = PendingFile();
    file.owner_ = this;
    file.folderFd_ = chain_.back().fd.get();
    file.targetName_ = std::string(fileName);
    if (unnamed_) {
        const int fd = ::openat(file.folderFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.fd_.reset(fd);
            file.unnamed_ = true;
            return InstallError::kOk;
        }
        // File systems without unnamed files say so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            errno_ = errno;
            return InstallError::kCreateFileFailed;
        }
    }
    // A short name of our own: the target's name may already be as long as
    // a name can be. O_EXCL makes it ours alone; a clash just takes the next.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = nextTempName();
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
