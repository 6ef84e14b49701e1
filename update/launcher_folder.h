#pragma once

#include <string>
#include <string_view>

#include "unique_fd.h"

namespace quen {

// Opens the launcher's own folder (kLauncherFolder) in the current directory,
// creating it when missing (0755 before the umask, like the game's own
// folders). A symbolic link is never followed: what the launcher writes there
// must stay inside the installation, so a link or a file at that name is
// removed and the folder made in its place. Empty (errno set) when the folder
// cannot be had.
UniqueFd OpenLauncherFolder();

// The same, for callers that reach the folder by its path: false when the
// folder cannot be had.
bool EnsureLauncherFolder();

// The path of `name` inside the launcher's folder, relative to the
// installation folder.
std::string LauncherPath(std::string_view name);

// Drops the downloads of earlier runs that this run will not continue:
// partial archives, their resume records and signatures, and delta archives,
// except those whose name starts with `keep` (the archive this run fetches;
// empty keeps none). A partial archive of a version the server no longer
// offers would otherwise stay in the launcher's folder for good.
void DropStaleDownloads(std::string_view keep);

enum class RunLockState {
    kHeld,      // this run holds the lock
    kBusy,      // another run of this installation holds it
    kUnusable,  // the folder or the lock file cannot be created or opened
};

// One run at a time per installation: an exclusive flock on the lock file in
// the launcher's folder, held as long as the object lives. The kernel drops
// it when the descriptor closes, also when the process dies, so a killed run
// never leaves the installation locked. The descriptor is close-on-exec: the
// game that a run starts must not inherit it.
class RunLock {
public:
    // Tries once, without waiting: a second launcher says so at once.
    static RunLock Take();

    RunLockState state() const { return state_; }
    bool held() const { return state_ == RunLockState::kHeld; }
    // The launcher's folder while the lock is held, for *at() calls.
    int folderFd() const { return folder_.get(); }

private:
    RunLockState state_ = RunLockState::kUnusable;
    UniqueFd folder_;
    UniqueFd lock_;
};

}  // namespace quen
