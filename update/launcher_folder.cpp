#include "launcher_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "folder_names.h"
#include "launcher_files.h"

namespace quen {

namespace {

UniqueFd MakeAndOpen() {
    // mkdir never follows a link at its last component; an existing name of
    // any kind is left for the open to judge.
    if (::mkdir(kLauncherFolder, 0755) != 0 && errno != EEXIST) return {};
    return UniqueFd(::open(kLauncherFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

UniqueFd OpenLauncherFolder() {
    UniqueFd folder = MakeAndOpen();
    if (folder || (errno != ELOOP && errno != ENOTDIR)) return folder;
    // A link or a file in the folder's place: the name is the launcher's own
    // (patches never write it), so it is removed, the link itself and not
    // what it points to, and the folder made anew.
    struct stat info {};
    if (::lstat(kLauncherFolder, &info) != 0 || S_ISDIR(info.st_mode)) return {};
    if (::unlink(kLauncherFolder) != 0) return {};
    return MakeAndOpen();
}

bool EnsureLauncherFolder() { return bool(OpenLauncherFolder()); }

std::string LauncherPath(std::string_view name) {
    std::string path = kLauncherFolder;
    path += '/';
    path += name;
    return path;
}

namespace {

// What a download leaves in the launcher's folder. The lock, the journal and
// the staging folder are never among them.
bool IsDownload(std::string_view name) {
    for (const std::string_view suffix : {".zip", ".zip.resume", ".minisig", ".qdelta"})
        if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
    return false;
}

}  // namespace

void DropStaleDownloads(std::string_view keep) {
    const int folder = ::open(kLauncherFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    ForEachName(folder, [folder, keep](const char* entry) {
        const std::string_view name = entry;
        if (!IsDownload(name) || (!keep.empty() && name.starts_with(keep))) return;
        // Files only: unlinkat without AT_REMOVEDIR leaves a folder alone.
        ::unlinkat(folder, entry, 0);
    });
}

namespace {

// The lock file, or empty when something else than a plain file stands at
// its name (`planted` then says so).
UniqueFd OpenLockFile(int folder, bool& planted) {
    // O_NONBLOCK: a FIFO at the name must not hang the run in open.
    UniqueFd lock(::openat(folder, kLockFileName,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    planted = !lock && errno == ELOOP;
    struct stat info {};
    if (lock && (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
        planted = true;
        lock.reset();
    }
    return lock;
}

}  // namespace

RunLock RunLock::Take() {
    RunLock lock;
    lock.folder_ = OpenLauncherFolder();
    if (!lock.folder_) return lock;
    bool planted = false;
    lock.lock_ = OpenLockFile(lock.folder_.get(), planted);
    // No run ever locks a link or a non-file (none opens one), so removing
    // such a thing cannot take a lock away from a run that holds it.
    if (!lock.lock_ && planted && ::unlinkat(lock.folder_.get(), kLockFileName, 0) == 0)
        lock.lock_ = OpenLockFile(lock.folder_.get(), planted);
    if (!lock.lock_) {
        lock.folder_.reset();
        return lock;
    }
    int taken = -1;
    while ((taken = ::flock(lock.lock_.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (taken != 0) {
        lock.state_ = errno == EWOULDBLOCK ? RunLockState::kBusy : RunLockState::kUnusable;
        lock.lock_.reset();
        lock.folder_.reset();
        return lock;
    }
    lock.state_ = RunLockState::kHeld;
    return lock;
}

}  // namespace quen
