#pragma once

#include <cstddef>
#include <string>

#include "entry_name.h"
#include "entry_path.h"
#include "install_folder.h"
#include "patch_stage.h"
#include "pipelined_stager.h"
#include "worker_context.h"
#include "zip_reader.h"

namespace quen {

// How names are read and which names stay the launcher's.
struct ExtractionOptions {
    // The code page of names stored without the UTF-8 flag by MS-DOS and
    // Windows tools (see IsSupportedNameEncoding).
    std::string nameEncoding = "cp950";
    // The name the archive is known by (shown with the progress), which no
    // entry may take, besides the path the extraction is given. Empty: that
    // path alone.
    std::string archiveName;
    // Off: temporary files get names, as on file systems without unnamed
    // files.
    bool unnamedTempFiles = true;
    // Where the files are staged. Null: the extraction stages into a stage
    // of its own and commits it when every entry is staged. Given: the
    // entries are only staged, and the caller commits (after adding what
    // else joins the same step, such as the version file).
    PatchStage* stage = nullptr;
    // Sync the staged files' data before the commit (see PatchStage).
    bool syncStagedData = false;
    // Entries staged while the archive was arriving (needs `stage`, into
    // which they were staged). Each is taken as it is only when the central
    // directory agrees with its local header in every field it was staged
    // from; at the first that does not, the others are dropped and every
    // entry left is read from the complete file. Finished (see
    // PipelinedStager::finish) when the extraction ends.
    PipelinedStager* prestaged = nullptr;
};

// Unpacks the ZIP archive `archiveName` over the current directory, reporting
// progress through `context`. Every entry is first staged (written whole,
// its size and CRC-32 checked) in the launcher's folder, one at a time in the
// order of their data; only when all are staged does one commit put them in
// place (see PatchStage), so a failure leaves the installation as it was.
// Entries that would write a file of the launcher's own (the version files and
// their signatures, the archive, anything in the launcher's folder) are
// skipped. Returns 1 when every entry was extracted, 0 otherwise. Never
// throws.
int ExtractPatchArchive(const char* archiveName, const WorkerContext& context,
                        const ExtractionOptions& options = {});

// Where and why an extraction stopped.
enum class ExtractionStep {
    kDone,          // every entry extracted
    kNameEncoding,  // the options name an encoding that cannot be used
    kOpen,          // the archive could not be opened (zipError says why)
    kEntryName,     // an entry's name leaves the folder or is no name (pathError)
    kEntryData,     // the reader refused the entry (zipError)
    kInstall,       // the file could not be staged, or has no place (installError)
    kStage,         // the staging folder could not be made (systemError)
    kCommit,        // the staged files could not be put in place (commitError)
    kOutOfMemory,
};

struct ExtractionOutcome {
    int result = 0;  // what ExtractPatchArchive returns
    ExtractionStep step = ExtractionStep::kDone;
    std::size_t entryCount = 0;
    std::size_t entriesDone = 0;
    std::size_t entriesSkipped = 0;  // of entriesDone: names the launcher owns
    std::string failedEntry;         // the stored name of the entry that failed
    ZipError zipError = ZipError::kOk;
    EntryPathError pathError = EntryPathError::kOk;
    InstallError installError = InstallError::kOk;
    CommitError commitError = CommitError::kOk;
    int systemError = 0;  // errno of a failed file operation
};

// ExtractPatchArchive with the reason of a failure kept.
ExtractionOutcome ExtractArchive(const char* archiveName, const WorkerContext& context,
                                 const ExtractionOptions& options = {});

// "entry-data: crc-mismatch (data/a.txt)" and the like, for logs and tests.
std::string DescribeOutcome(const ExtractionOutcome& outcome);

}  // namespace quen
