#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "install_folder.h"
#include "unique_fd.h"

namespace quen {

// Why a staged patch could not be put in place.
enum class CommitError {
    kOk,
    kNotOpen,      // the stage was never opened, or is already committed
    kSyncFailed,   // a staged file or the staging folder could not be synced
    kJournal,      // the journal could not be written (nothing was changed)
    kPlace,        // a rename failed half-way; the journal finishes it next run
    kFinalRename,  // a final rename failed: before the journal nothing changed,
                   // after it the journal finishes it next run
};

const char* CommitErrorName(CommitError error);

// A patch applied as one step. Every file of the patch is first written
// whole into the staging folder (`.quenautopatch/staging/`, on the
// installation's file system, under names of its own), where nothing the
// game reads changes. commit() then writes a journal of every rename to come,
// syncs it, and renames the staged files over their targets, gives folders
// their modes and does the final renames (the version file) last. A run that
// stops before the journal exists leaves the installation as it was; one that
// stops after is finished by the next run (RecoverInterruptedApply).
//
// Dropped without commit, the staged files are removed.
class PatchStage {
public:
    PatchStage() = default;
    ~PatchStage();
    PatchStage(const PatchStage&) = delete;
    PatchStage& operator=(const PatchStage&) = delete;

    // Finishes an interrupted commit if there is one, then opens the
    // launcher's folder in the current directory (making it when missing)
    // and a new, empty staging folder inside it.
    bool open();
    bool isOpen() const { return bool(staging_); }

    // The staging folder, for files that join the commit from elsewhere (the
    // delta decoder): create a file named nextName() in it, write it whole,
    // then addFile(name, target).
    int folderFd() const { return staging_.get(); }
    std::string nextName();

    // The staged file `stagedName` replaces `target` (relative to the
    // installation folder, '/'-separated) at the commit.
    void addFile(std::string stagedName, std::string target);
    // The folder `path` is made when missing and given `mode`, after the files.
    void addFolder(std::string path, mode_t mode);
    // `from` is renamed to `to`, both relative to the installation folder,
    // after everything else; the last of these is the version file. `from`
    // is moved into the staging folder when the commit begins, so that it
    // waits there for the journal whatever else happens to its name.
    void addFinalRename(std::string from, std::string to);

    // Syncs the staged files' data too before the journal (see bench/README.md
    // for what it costs); the journal, the folders and the final renames are
    // synced whatever this says.
    void setSyncData(bool sync) { syncData_ = sync; }

    CommitError commit();

    int lastErrno() const { return errno_; }
    InstallError installError() const { return installError_; }

    // Removes the staged files; the installation is left as it is.
    void discard();

    struct Step {
        char kind = 'F';  // F: staged file, D: folder mode, R: final rename
        std::string from;
        std::string to;
        mode_t mode = 0;
    };

private:
    // Removes the launcher's folder again when this stage made it and it is
    // left empty, so that an extraction outside a run leaves no trace.
    void removeOwnFolder();

    UniqueFd launcher_;
    UniqueFd staging_;
    bool madeLauncher_ = false;
    unsigned long counter_ = 0;
    std::vector<Step> steps_;
    bool syncData_ = false;
    int errno_ = 0;
    InstallError installError_ = InstallError::kOk;
};

enum class RecoveryResult {
    kNothing,   // no interrupted commit (a stale staging folder is removed)
    kFinished,  // an interrupted commit was finished
    kFailed,    // a journal is there but could not be carried out
};

// Run at the start of every run that holds the run lock, before anything
// else: finishes the renames of a commit that was interrupted, as its journal
// lists them, removes the journal, and removes staged files that no journal
// names.
RecoveryResult RecoverInterruptedApply();

}  // namespace quen
