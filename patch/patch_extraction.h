#pragma once

#include <cstddef>
#include <string>

#include "entry_path.h"
#include "install_folder.h"
#include "worker_context.h"
#include "zip_reader.h"

namespace quen {

// Unpacks the ZIP archive `archiveName` over the current directory, one entry
// at a time in the order of their data, reporting progress through `context`.
// Returns 1 when every entry was extracted, 0 otherwise. Never throws.
int ExtractPatchArchive(const char* archiveName, const WorkerContext& context);

// Where and why an extraction stopped.
enum class ExtractionStep {
    kDone,       // every entry extracted
    kOpen,       // the archive could not be opened (zipError says why)
    kEntryName,  // an entry's name leaves the folder or is no name (pathError)
    kEntryData,  // the reader refused the entry (zipError)
    kInstall,    // the file could not be put in place (installError)
    kOutOfMemory,
};

struct ExtractionOutcome {
    int result = 0;  // what ExtractPatchArchive returns
    ExtractionStep step = ExtractionStep::kDone;
    std::size_t entryCount = 0;
    std::size_t entriesDone = 0;
    std::string failedEntry;  // the stored name of the entry that failed
    ZipError zipError = ZipError::kOk;
    EntryPathError pathError = EntryPathError::kOk;
    InstallError installError = InstallError::kOk;
    int systemError = 0;  // errno of a failed file operation
};

// ExtractPatchArchive with the reason of a failure kept.
ExtractionOutcome ExtractArchive(const char* archiveName, const WorkerContext& context);

// "entry-data: crc-mismatch (data/a.txt)" and the like, for logs and tests.
std::string DescribeOutcome(const ExtractionOutcome& outcome);

}  // namespace quen
