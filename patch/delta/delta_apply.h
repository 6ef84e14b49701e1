#pragma once

#include <string>

#include "delta_manifest.h"
#include "install_folder.h"
#include "patch_stage.h"
#include "worker_context.h"
#include "zip_reader.h"

namespace quen::delta {

// Where and why applying a delta archive stopped. Every failure but a
// commit's leaves the installation as it was: nothing is put in place before
// every new file has been made and checked.
enum class DeltaApplyError {
    kOk,
    kOpen,             // the archive cannot be read as a ZIP file (zipError)
    kNoManifest,       // it has no manifest entry, or one too large
    kBadManifest,      // the manifest does not parse (manifestError)
    kWrongVersions,    // it leads from or to other version words than asked
    kMissingEntry,     // the manifest names an entry the archive lacks
    kOldFileMismatch,  // an installed file is not the one the delta starts from
    kEntryData,        // the reader refused an entry (zipError)
    kDecode,           // zstd could not decode a chunk
    kNewFileMismatch,  // a made file has not the size or SHA-256 it must have
    kInstall,          // a file could not be staged, or has no place (installError)
    kStage,            // the staging folder could not be made (systemError)
    kCommit,           // the staged files could not be put in place (commitError)
    kOutOfMemory,
};

const char* DeltaApplyErrorName(DeltaApplyError error);

struct DeltaApplyOutcome {
    DeltaApplyError error = DeltaApplyError::kOk;
    std::string path;  // the file concerned, if any
    ZipError zipError = ZipError::kOk;
    ManifestError manifestError = ManifestError::kOk;
    InstallError installError = InstallError::kOk;
    CommitError commitError = CommitError::kOk;
    int systemError = 0;

    bool ok() const { return error == DeltaApplyError::kOk; }
};

// "old-file-mismatch (data/pack.bin)" and the like, for logs and tests.
std::string DescribeDeltaOutcome(const DeltaApplyOutcome& outcome);

// Applies the delta archive at `archive` from version `from` to `to` over
// the current directory. Checks every installed old file it starts from
// (size and SHA-256): a mismatch returns kOldFileMismatch, and the caller can
// fall back to the full patch. Every new file is made whole in the staging
// folder of `stage` and checked (size and SHA-256) there, exactly as the
// full patch's entries are staged, so that the two commit alike.
//
// With `stage`, the files are only staged and the caller commits (after
// adding the version file); on a failure the stage is discarded, as the
// extraction does, and can be opened again for the full patch. Without, a
// stage of its own is committed once every file is staged and checked.
// Progress goes through `context` with the extraction's texts.
DeltaApplyOutcome ApplyDeltaArchive(const char* archive, const std::string& from,
                                    const std::string& to, const WorkerContext& context,
                                    PatchStage* stage = nullptr);

}  // namespace quen::delta
