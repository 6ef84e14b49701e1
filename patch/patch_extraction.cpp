#include "patch_extraction.h"

#include <climits>
#include <cstring>
#include <new>

#include "entry_attributes.h"

namespace quen {

namespace {

constexpr const char* kExtractingText = "正在解壓中...";
constexpr const char* kFinishedText = "解壓完畢正在啟動遊戲...";

const char* StepName(ExtractionStep step) {
    switch (step) {
        case ExtractionStep::kDone:
            return "done";
        case ExtractionStep::kOpen:
            return "open";
        case ExtractionStep::kEntryName:
            return "entry-name";
        case ExtractionStep::kEntryData:
            return "entry-data";
        case ExtractionStep::kInstall:
            return "install";
        case ExtractionStep::kOutOfMemory:
            return "out-of-memory";
    }
    return "unknown";
}

// Extracts one entry; false with `outcome` filled in when it failed.
bool ExtractEntry(ZipReader& reader, std::size_t index, InstallFolder& folder, mode_t umask,
                  ExtractionOutcome& outcome) {
    const ZipEntry& entry = reader.entry(index);
    const std::string name = DecodeEntryName(entry.name, entry.hostSystem, entry.flags);
    std::string relative;
    if (EntryPathError e = MapEntryPath(name, relative); e != EntryPathError::kOk) {
        outcome.step = ExtractionStep::kEntryName;
        outcome.pathError = e;
        return false;
    }
    const EntryAttributes attributes = ResolveEntryAttributes(entry, name, umask);

    // A folder that cannot be made or given its mode does not fail its entry;
    // a file that needs it fails later.
    if (attributes.folder) {
        folder.makeFolder(relative, attributes.mode);
        return true;
    }

    PendingFile file;
    InstallError installError = folder.beginFile(relative, file);
    if (installError == InstallError::kOk) {
        const ZipError zipError = reader.read(index, file);
        if (zipError == ZipError::kSinkFailed) {
            installError = InstallError::kWriteFailed;
            outcome.systemError = file.lastErrno();
        } else if (zipError != ZipError::kOk) {
            outcome.step = ExtractionStep::kEntryData;
            outcome.zipError = zipError;
            return false;
        } else {
            installError =
                file.commit(DosDateTimeToTime(entry.dosDate, entry.dosTime), attributes.mode);
            outcome.systemError = file.lastErrno();
        }
    } else {
        outcome.systemError = folder.lastErrno();
    }
    if (installError != InstallError::kOk) {
        outcome.step = ExtractionStep::kInstall;
        outcome.installError = installError;
        return false;
    }
    return true;
}

ExtractionOutcome Extract(const char* archiveName, const WorkerContext& context) {
    ExtractionOutcome outcome;
    ZipReader reader;
    // Opening reads the whole central directory into memory.
    ZipError openError = ZipError::kOk;
    try {
        openError = reader.open(archiveName);
    } catch (const std::bad_alloc&) {
        outcome.step = ExtractionStep::kOutOfMemory;
        return outcome;
    }
    if (ZipError e = openError; e != ZipError::kOk) {
        outcome.step = ExtractionStep::kOpen;
        outcome.zipError = e;
        return outcome;
    }
    const std::size_t count = reader.entryCount();
    outcome.entryCount = count;

    context.statusLabel.setText(kExtractingText);
    context.progressBar.setRange32(0, std::int32_t(std::min<std::size_t>(count, INT32_MAX)));
    context.progressBar.setPos(0);

    outcome.result = 1;
    InstallFolder folder;
    if (InstallError e = folder.open(); e != InstallError::kOk) {
        outcome.result = 0;
        outcome.step = ExtractionStep::kInstall;
        outcome.installError = e;
        outcome.systemError = folder.lastErrno();
    }
    const mode_t umask = CurrentUmask();
    for (std::size_t i = 0; outcome.result == 1 && i < count; ++i) {
        bool extracted = false;
        try {
            extracted = ExtractEntry(reader, i, folder, umask, outcome);
        } catch (const std::bad_alloc&) {
            outcome.step = ExtractionStep::kOutOfMemory;
        }
        if (!extracted) {
            outcome.result = 0;
            outcome.failedEntry = reader.entry(i).name;
            break;
        }
        outcome.entriesDone = i + 1;
        context.progressBar.setPos(std::int32_t(std::min<std::size_t>(i + 1, INT32_MAX)));
    }
    reader.close();

    context.statusLabel.setText(kFinishedText);
    return outcome;
}

}  // namespace

ExtractionOutcome ExtractArchive(const char* archiveName, const WorkerContext& context) {
    // Nothing below throws but an allocation, which Extract handles; this is
    // the last guard of the boundary.
    try {
        return Extract(archiveName, context);
    } catch (...) {
        ExtractionOutcome outcome;
        outcome.step = ExtractionStep::kOutOfMemory;
        return outcome;
    }
}

int ExtractPatchArchive(const char* archiveName, const WorkerContext& context) {
    return ExtractArchive(archiveName, context).result;
}

std::string DescribeOutcome(const ExtractionOutcome& outcome) {
    std::string text = StepName(outcome.step);
    switch (outcome.step) {
        case ExtractionStep::kOpen:
        case ExtractionStep::kEntryData:
            text += ": " + std::string(ZipErrorName(outcome.zipError));
            break;
        case ExtractionStep::kEntryName:
            text += ": " + std::string(EntryPathErrorName(outcome.pathError));
            break;
        case ExtractionStep::kInstall:
            text += ": " + std::string(InstallErrorName(outcome.installError));
            if (outcome.systemError != 0)
                text += " (" + std::string(std::strerror(outcome.systemError)) + ")";
            break;
        default:
            break;
    }
    if (!outcome.failedEntry.empty()) text += " [" + outcome.failedEntry + "]";
    return text;
}

}  // namespace quen
