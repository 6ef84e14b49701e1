#include "patch_stage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <utility>

#include "folder_names.h"
#include "launcher_files.h"

namespace quen {

const char* CommitErrorName(CommitError error) {
    switch (error) {
        case CommitError::kOk:
            return "ok";
        case CommitError::kNotOpen:
            return "not-open";
        case CommitError::kSyncFailed:
            return "sync-failed";
        case CommitError::kJournal:
            return "journal";
        case CommitError::kPlace:
            return "place";
        case CommitError::kFinalRename:
            return "final-rename";
    }
    return "unknown";
}

namespace {

constexpr const char* kStagingFolder = "staging";
constexpr const char* kJournal = "apply-journal";
constexpr const char* kJournalTemp = "apply-journal.tmp";
constexpr const char* kJournalHeader = "quenautopatch-apply-journal 1\n";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

using Step = PatchStage::Step;

// The launcher's folder in the current directory, never through a link;
// made when `create` and missing.
UniqueFd OpenOwnFolder(bool create, bool* made = nullptr) {
    UniqueFd fd(::open(kLauncherFolder, kFolderFlags));
    if (!fd && errno == ENOENT && create) {
        if (::mkdir(kLauncherFolder, 0755) != 0 && errno != EEXIST) return fd;
        if (made) *made = true;
        fd.reset(::open(kLauncherFolder, kFolderFlags));
    }
    return fd;
}

// Removes the staging folder and the files in it (it holds no folders).
// Anything else found at its name (a link, a file) is removed too.
void RemoveStaging(int launcherFd) {
    const int fd = ::openat(launcherFd, kStagingFolder, kFolderFlags);
    if (fd < 0) {
        if (errno != ENOENT) ::unlinkat(launcherFd, kStagingFolder, 0);
        return;
    }
    ForEachName(fd, [fd](const char* name) { ::unlinkat(fd, name, 0); });
    ::unlinkat(launcherFd, kStagingFolder, AT_REMOVEDIR);
}

// The journal: a header line, then one line per step, each field as its
// length, ':' and its bytes (names may hold any byte but '/' and NUL), and an
// end line, so that a journal cut short is never taken for a whole one.
void AddField(std::string& text, std::string_view field) {
    text += std::to_string(field.size());
    text += ':';
    text += field;
}

std::string JournalText(const std::vector<Step>& steps) {
    std::string text = kJournalHeader;
    for (const Step& step : steps) {
        text += step.kind;
        AddField(text, step.from);
        AddField(text, step.to);
        AddField(text, std::to_string(step.mode));
        text += '\n';
    }
    text += "E\n";
    return text;
}

bool ReadField(std::string_view& text, std::string& field) {
    std::size_t length = 0, i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 10)
        length = length * 10 + std::size_t(text[i++] - '0');
    if (i == 0 || i >= text.size() || text[i] != ':' || text.size() - i - 1 < length) return false;
    field.assign(text.substr(i + 1, length));
    text.remove_prefix(i + 1 + length);
    return true;
}

std::optional<std::vector<Step>> ParseJournal(std::string_view text) {
    const std::string_view header = kJournalHeader;
    if (text.substr(0, header.size()) != header) return std::nullopt;
    text.remove_prefix(header.size());
    std::vector<Step> steps;
    for (;;) {
        if (text.empty()) return std::nullopt;
        const char kind = text.front();
        text.remove_prefix(1);
        if (kind == 'E') return text == "\n" ? std::optional(std::move(steps)) : std::nullopt;
        if (kind != 'F' && kind != 'D' && kind != 'R') return std::nullopt;
        Step step;
        step.kind = kind;
        std::string mode;
        if (!ReadField(text, step.from) || !ReadField(text, step.to) || !ReadField(text, mode) ||
            text.empty() || text.front() != '\n' || mode.empty() || mode.size() > 5)
            return std::nullopt;
        text.remove_prefix(1);
        step.mode = mode_t(std::stoul(mode)) & 07777;
        steps.push_back(std::move(step));
    }
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t done = ::write(fd, text.data(), text.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(std::size_t(done));
    }
    return true;
}

// Writes the journal under a temporary name, syncs it, renames it into place
// and syncs the folder: once this returns true, the journal survives a power
// loss whole.
bool WriteJournal(int launcherFd, const std::vector<Step>& steps) {
    ::unlinkat(launcherFd, kJournalTemp, 0);
    UniqueFd fd(::openat(launcherFd, kJournalTemp,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const bool written = WriteAll(fd.get(), JournalText(steps)) && ::fsync(fd.get()) == 0;
    const bool closed = fd.close();
    if (!written || !closed || ::renameat(launcherFd, kJournalTemp, launcherFd, kJournal) != 0) {
        const int saved = errno;
        ::unlinkat(launcherFd, kJournalTemp, 0);
        errno = saved;
        return false;
    }
    return ::fsync(launcherFd) == 0;
}

std::optional<std::string> ReadSmallFile(int folderFd, const char* name, bool& missing) {
    missing = false;
    UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        missing = errno == ENOENT;
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, std::size_t(got));
    }
}

// Carries out the steps of a journal. Every step may already have been done
// by an earlier attempt: a staged file no longer in the staging folder and a
// final rename whose source is gone were done. The steps are ordered files,
// folders, final renames, so a final rename still to do means all before it
// are done.
CommitError RunSteps(const std::vector<Step>& steps, int launcherFd, int stagingFd,
                     InstallError& installError, int& error) {
    InstallFolder folder;
    if (InstallError e = folder.open(); e != InstallError::kOk) {
        installError = e;
        error = folder.lastErrno();
        return CommitError::kPlace;
    }
    bool foldersDone = false;
    for (const Step& step : steps) {
        if (step.kind == 'F') {
            bool already = false;
            if (stagingFd < 0) continue;  // the staging folder is gone: all placed
            InstallError e = folder.placeFile(step.to, stagingFd, step.from, already);
            if (e != InstallError::kOk) {
                installError = e;
                error = folder.lastErrno();
                return CommitError::kPlace;
            }
        } else if (step.kind == 'D') {
            folder.makeFolder(step.to, step.mode);
        } else {
            if (!foldersDone) {
                folder.syncPlaced();  // before finish(), which closes folders up again
                folder.finish();
                foldersDone = true;
            }
            // The source waits in the staging folder (see commit()); gone,
            // it was renamed by an earlier attempt.
            if (stagingFd >= 0 &&
                ::renameat(stagingFd, step.from.c_str(), AT_FDCWD, step.to.c_str()) != 0 &&
                errno != ENOENT) {
                error = errno;
                return CommitError::kFinalRename;
            }
        }
    }
    if (!foldersDone) {
        folder.syncPlaced();
        folder.finish();
    }
    // The final renames happen in the installation folder and the launcher's.
    UniqueFd root(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root) ::fsync(root.get());
    ::fsync(launcherFd);
    return CommitError::kOk;
}

// Done: the journal goes first, then whatever the staging folder still holds.
void Retire(int launcherFd) {
    ::unlinkat(launcherFd, kJournal, 0);
    ::fsync(launcherFd);
    RemoveStaging(launcherFd);
}

}  // namespace

PatchStage::~PatchStage() { discard(); }

bool PatchStage::open() {
    discard();
    if (RecoverInterruptedApply() == RecoveryResult::kFailed) return false;
    launcher_ = OpenOwnFolder(true, &madeLauncher_);
    if (!launcher_) {
        errno_ = errno;
        return false;
    }
    RemoveStaging(launcher_.get());
    if (::mkdirat(launcher_.get(), kStagingFolder, 0700) != 0) {
        errno_ = errno;
        return false;
    }
    staging_.reset(::openat(launcher_.get(), kStagingFolder, kFolderFlags));
    if (!staging_) {
        errno_ = errno;
        return false;
    }
    return true;
}

std::string PatchStage::nextName() { return std::to_string(++counter_); }

void PatchStage::addFile(std::string stagedName, std::string target) {
    steps_.push_back({'F', std::move(stagedName), std::move(target), 0});
}

void PatchStage::addFolder(std::string path, mode_t mode) {
    steps_.push_back({'D', std::string(), std::move(path), mode});
}

void PatchStage::addFinalRename(std::string from, std::string to) {
    steps_.push_back({'R', std::move(from), std::move(to), 0});
}

void PatchStage::discard() {
    if (staging_ || launcher_) {
        staging_.reset();
        if (launcher_) RemoveStaging(launcher_.get());
    }
    launcher_.reset();
    steps_.clear();
    counter_ = 0;
    removeOwnFolder();
}

void PatchStage::removeOwnFolder() {
    if (madeLauncher_) ::rmdir(kLauncherFolder);  // fails, as it should, when not empty
    madeLauncher_ = false;
}

CommitError PatchStage::commit() {
    if (!staging_) return CommitError::kNotOpen;
    // The journal lists files, then folders, then final renames, whatever
    // order they were added in; the version file is always last.
    std::vector<Step> ordered;
    ordered.reserve(steps_.size());
    for (const char kind : {'F', 'D', 'R'})
        for (const Step& step : steps_)
            if (step.kind == kind) ordered.push_back(step);

    if (syncData_) {
        for (const Step& step : ordered) {
            if (step.kind != 'F') continue;
            UniqueFd fd(
                ::openat(staging_.get(), step.from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd || ::fsync(fd.get()) != 0) {
                errno_ = errno;
                return CommitError::kSyncFailed;
            }
        }
    }
    // The sources of the final renames move into the staging folder first:
    // there nothing else removes them (a front-end drops a stray server
    // version file at its start), so the journal can always finish them.
    for (Step& step : ordered) {
        if (step.kind != 'R') continue;
        std::string name = nextName();
        if (::renameat(AT_FDCWD, step.from.c_str(), staging_.get(), name.c_str()) != 0) {
            errno_ = errno;
            return CommitError::kFinalRename;
        }
        step.from = std::move(name);
    }
    // The staged names must outlast a power loss as long as the journal does.
    if (::fsync(staging_.get()) != 0) {
        errno_ = errno;
        return CommitError::kSyncFailed;
    }
    if (!WriteJournal(launcher_.get(), ordered)) {
        errno_ = errno;
        return CommitError::kJournal;
    }
    // From here on the commit is decided: a failure leaves the journal for
    // the next run, which finishes it.
    const CommitError result =
        RunSteps(ordered, launcher_.get(), staging_.get(), installError_, errno_);
    if (result != CommitError::kOk) {
        staging_.reset();
        launcher_.reset();
        steps_.clear();
        return result;
    }
    staging_.reset();
    Retire(launcher_.get());
    launcher_.reset();
    steps_.clear();
    removeOwnFolder();
    return CommitError::kOk;
}

RecoveryResult RecoverInterruptedApply() {
    const UniqueFd launcher = OpenOwnFolder(false);
    if (!launcher) return RecoveryResult::kNothing;
    ::unlinkat(launcher.get(), kJournalTemp, 0);
    bool missing = false;
    const std::optional<std::string> text = ReadSmallFile(launcher.get(), kJournal, missing);
    if (missing) {
        // Staged files that no journal names belong to a run that stopped
        // before its commit: the installation never saw them.
        RemoveStaging(launcher.get());
        return RecoveryResult::kNothing;
    }
    if (!text) return RecoveryResult::kFailed;
    const std::optional<std::vector<Step>> steps = ParseJournal(*text);
    if (!steps) return RecoveryResult::kFailed;
    const UniqueFd staging(::openat(launcher.get(), kStagingFolder, kFolderFlags));
    InstallError installError = InstallError::kOk;
    int error = 0;
    if (RunSteps(*steps, launcher.get(), staging.get(), installError, error) != CommitError::kOk)
        return RecoveryResult::kFailed;
    Retire(launcher.get());
    return RecoveryResult::kFinished;
}

}  // namespace quen
