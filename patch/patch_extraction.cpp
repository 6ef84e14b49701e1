#include "patch_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "entry_attributes.h"
#include "entry_name.h"
#include "launcher_files.h"

namespace quen {

namespace {

constexpr const char* kExtractingText = "正在解壓中...";
constexpr const char* kFinishedText = "解壓完畢正在啟動遊戲...";

const char* StepName(ExtractionStep step) {
    switch (step) {
        case ExtractionStep::kDone:
            return "done";
        case ExtractionStep::kNameEncoding:
            return "name-encoding";
        case ExtractionStep::kOpen:
            return "open";
        case ExtractionStep::kEntryName:
            return "entry-name";
        case ExtractionStep::kEntryData:
            return "entry-data";
        case ExtractionStep::kInstall:
            return "install";
        case ExtractionStep::kStage:
            return "stage";
        case ExtractionStep::kCommit:
            return "commit";
        case ExtractionStep::kOutOfMemory:
            return "out-of-memory";
    }
    return "unknown";
}

// The names at the top of the installation folder that only the launcher
// writes. A patch holding the local version file would change the installed
// version before the patch is complete; one holding the server's would make
// every later run patch again. Compared without regard to case, since the
// game's own files are looked up that way on Windows.
class OwnedNames {
public:
    // `archivePaths`: where the archive lies and the name it is known by.
    explicit OwnedNames(std::initializer_list<std::string_view> archivePaths) {
        for (const char* version : {kLocalVersionFile, kServerVersionFile}) {
            names_.emplace_back(version);
            names_.push_back(std::string(version) + ".minisig");
        }
        names_.emplace_back(kLauncherFolder);
        // An archive given by a path inside the installation is owned at that
        // path; one given by an absolute path lies elsewhere.
        for (std::string_view archive : archivePaths) {
            std::string relative;
            if (!archive.empty() && archive.front() != '/' &&
                MapEntryPath(archive, relative) == EntryPathError::kOk && !relative.empty())
                archives_.push_back(std::move(relative));
        }
    }

    bool owns(std::string_view relative) const {
        const std::string_view top = relative.substr(0, relative.find('/'));
        for (const std::string& name : names_)
            if (EqualsNoCase(top, name)) return true;
        for (const std::string& archive : archives_)
            if (EqualsNoCase(relative, archive)) return true;
        return false;
    }

private:
    std::vector<std::string> names_;
    std::vector<std::string> archives_;
};

// The progress bar: `steps` positions per entry, so that the position keeps
// meaning entries (divided by `steps`) and can still move inside an entry by
// its share of bytes. Archives whose entries are all written in a moment keep
// one position per entry.
class ExtractionProgress {
public:
    ExtractionProgress(const WorkerContext& context, std::string_view archive,
                       const ZipReader& reader)
        : context_(context), archive_(archive), count_(reader.entryCount()) {
        std::uint64_t largest = 0;
        for (std::size_t i = 0; i < count_; ++i)
            largest = std::max(largest, reader.entry(i).uncompressedSize);
        if (largest >= kFineFrom) {
            // About one position per MiB of the largest entry.
            const std::uint64_t perEntry = std::max<std::uint64_t>(1, count_);
            steps_ = std::min<std::uint64_t>({largest >> 20, kMaxSteps, INT32_MAX / perEntry});
            steps_ = std::max<std::uint64_t>(steps_, 1);
        }
    }

    void start() {
        context_.progressBar.setRange32(
            0, std::int32_t(std::min<std::uint64_t>(count_ * steps_, INT32_MAX)));
        move(0, 0);
    }
    // `written` of `size` bytes of entry `index` are in place.
    void within(std::size_t index, std::uint64_t written, std::uint64_t size) {
        // The entry's end is reported when its file is in place.
        if (steps_ == 1 || written >= size) return;
        // In floating point: the product may pass 64 bits for declared sizes.
        const auto share =
            std::min(std::uint64_t(static_cast<long double>(written) * steps_ / size), steps_ - 1);
        move(index * steps_ + share, index);
    }
    void finished(std::size_t entriesDone) { move(entriesDone * steps_, entriesDone); }
    void end() { context_.progressBar.progressDetail(ProgressDetail{}); }

private:
    // Entries of this size take long enough to write that the bar must move
    // while they are.
    static constexpr std::uint64_t kFineFrom = std::uint64_t(8) << 20;
    static constexpr std::uint64_t kMaxSteps = 65536;

    void move(std::uint64_t position, std::size_t entriesDone) {
        const auto pos = std::int32_t(std::min<std::uint64_t>(position, INT32_MAX));
        if (pos == last_) return;
        last_ = pos;
        context_.progressBar.setPos(pos);
        context_.progressBar.progressDetail({ProgressDetail::Phase::kExtract, archive_,
                                             std::int64_t(entriesDone), std::int64_t(count_)});
    }

    const WorkerContext& context_;
    std::string_view archive_;
    std::uint64_t count_;
    std::uint64_t steps_ = 1;
    std::int32_t last_ = -1;
};

// Hands an entry's data to its file and moves the bar by their share.
class ProgressSink : public ZipSink {
public:
    ProgressSink(ZipSink& file, ExtractionProgress& progress, std::size_t index, std::uint64_t size)
        : file_(file), progress_(progress), index_(index), size_(size) {}
    bool write(const unsigned char* data, std::size_t size) override {
        if (!file_.write(data, size)) return false;
        written_ += size;
        progress_.within(index_, written_, size_);
        return true;
    }

private:
    ZipSink& file_;
    ExtractionProgress& progress_;
    std::size_t index_;
    std::uint64_t size_;
    std::uint64_t written_ = 0;
};

// What the commit will make of the installation's paths, so that two entries
// that cannot both be put in place (a file "a" and a file "a/b") fail the
// staging rather than the commit half-way.
class PlannedPaths {
public:
    bool addFile(const std::string& relative) {
        if (folders_.count(relative) || !addParents(relative)) return false;
        files_.insert(relative);
        return true;
    }
    bool addFolder(const std::string& relative) {
        if (files_.count(relative) || !addParents(relative)) return false;
        folders_.insert(relative);
        return true;
    }

private:
    bool addParents(const std::string& relative) {
        for (std::size_t cut = relative.find('/'); cut != std::string::npos;
             cut = relative.find('/', cut + 1)) {
            std::string parent = relative.substr(0, cut);
            if (files_.count(parent)) return false;
            folders_.insert(std::move(parent));
        }
        return true;
    }

    std::set<std::string> files_;
    std::set<std::string> folders_;
};

// Where the entries go: the installation, only looked at while staging, and
// the staging folder, where the files are written.
struct Staging {
    InstallFolder& installation;
    InstallFolder& staged;
    PatchStage& stage;
    PlannedPaths planned;
    PipelinedStager* prestaged = nullptr;  // null once one disagreed
};

// Whether the central record of entry `index` describes the same bytes as
// the local header an entry was staged from: reading it from the complete
// file would then check that header against the record, read the same data
// within the same bounds, and check the same size and CRC-32.
bool Agrees(const PipelinedStager::Staged& staged, const ZipReader& reader, std::size_t index) {
    const ZipEntry& central = reader.entry(index);
    const ZipEntry& local = staged.local;
    return local.name == central.name && local.flags == central.flags &&
           local.method == central.method && local.dosDate == central.dosDate &&
           local.dosTime == central.dosTime && local.crc32 == central.crc32 &&
           local.compressedSize == central.compressedSize &&
           local.uncompressedSize == central.uncompressedSize &&
           staged.dataEnd <= reader.dataLimit(index);
}

// Takes the file staged for entry `index` while the archive arrived, giving
// it the entry's mode; false when there is none to take (the entry is then
// read from the archive).
bool TakePrestaged(Staging& staging, const ZipReader& reader, std::size_t index,
                   const std::string& relative, mode_t mode) {
    if (!staging.prestaged) return false;
    std::optional<PipelinedStager::Staged> staged =
        staging.prestaged->take(reader.entry(index).localHeaderOffset);
    if (!staged) return false;
    const int folder = staging.stage.folderFd();
    if (!Agrees(*staged, reader, index) ||
        ::fchmodat(folder, staged->stagedName.c_str(), mode, 0) != 0) {
        // What was staged from the local headers cannot be trusted any
        // further: the rest comes from the complete file.
        ::unlinkat(folder, staged->stagedName.c_str(), 0);
        staging.prestaged->finish();
        staging.prestaged = nullptr;
        return false;
    }
    staging.stage.addFile(std::move(staged->stagedName), relative);
    return true;
}

enum class EntryResult { kFailed, kExtracted, kSkipped };

// Stages one entry; kFailed with `outcome` filled in when it failed.
EntryResult ExtractEntry(ZipReader& reader, std::size_t index, Staging& staging,
                         EntryNameDecoder& names, const OwnedNames& owned, mode_t umask,
                         ExtractionProgress& progress, ExtractionOutcome& outcome) {
    const ZipEntry& entry = reader.entry(index);
    std::string name;
    if (!names.decode(entry, name)) {
        outcome.step = ExtractionStep::kEntryName;
        outcome.pathError = EntryPathError::kUndecodable;
        return EntryResult::kFailed;
    }
    std::string relative;
    if (EntryPathError e = MapEntryPath(name, relative); e != EntryPathError::kOk) {
        outcome.step = ExtractionStep::kEntryName;
        outcome.pathError = e;
        return EntryResult::kFailed;
    }
    if (!relative.empty() && owned.owns(relative)) return EntryResult::kSkipped;
    const EntryAttributes attributes = ResolveEntryAttributes(entry, name, umask);

    // A folder that cannot be made or given its mode does not fail its entry;
    // a file that needs it fails (here, while staging, where it can).
    if (attributes.folder) {
        if (!relative.empty() && staging.planned.addFolder(relative))
            staging.stage.addFolder(relative, attributes.mode);
        return EntryResult::kExtracted;
    }

    // A file that could not take its place would stop the commit half-way:
    // whatever stands in its way fails the staging instead.
    InstallError installError = staging.installation.checkTarget(relative);
    if (installError == InstallError::kOk && !staging.planned.addFile(relative))
        installError = InstallError::kNotAFolder;
    if (installError != InstallError::kOk) {
        outcome.step = ExtractionStep::kInstall;
        outcome.installError = installError;
        outcome.systemError = staging.installation.lastErrno();
        return EntryResult::kFailed;
    }
    if (TakePrestaged(staging, reader, index, relative, attributes.mode))
        return EntryResult::kExtracted;
    const std::string stagedName = staging.stage.nextName();
    PendingFile file;
    installError = staging.staged.beginFile(stagedName, file);
    if (installError == InstallError::kOk) {
        ProgressSink sink(file, progress, index, entry.uncompressedSize);
        const ZipError zipError = reader.read(index, sink);
        if (zipError == ZipError::kSinkFailed) {
            installError = InstallError::kWriteFailed;
            outcome.systemError = file.lastErrno();
        } else if (zipError != ZipError::kOk) {
            outcome.step = ExtractionStep::kEntryData;
            outcome.zipError = zipError;
            return EntryResult::kFailed;
        } else {
            // The staged file takes its time and mode now; the rename at the
            // commit keeps both.
            installError =
                file.commit(DosDateTimeToTime(entry.dosDate, entry.dosTime), attributes.mode);
            outcome.systemError = file.lastErrno();
            if (installError == InstallError::kOk) staging.stage.addFile(stagedName, relative);
        }
    } else {
        outcome.systemError = staging.staged.lastErrno();
    }
    if (installError != InstallError::kOk) {
        outcome.step = ExtractionStep::kInstall;
        outcome.installError = installError;
        return EntryResult::kFailed;
    }
    return EntryResult::kExtracted;
}

ExtractionOutcome Extract(const char* archiveName, const WorkerContext& context,
                          const ExtractionOptions& options) {
    ExtractionOutcome outcome;
    EntryNameDecoder names;
    if (!names.open(options.nameEncoding)) {
        outcome.step = ExtractionStep::kNameEncoding;
        return outcome;
    }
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
    const OwnedNames owned{std::string_view(archiveName), options.archiveName};
    // Front-ends show the archive by its file name, not by where it lies.
    std::string_view shownName = options.archiveName.empty()
                                     ? std::string_view(archiveName)
                                     : std::string_view(options.archiveName);
    shownName.remove_prefix(shownName.rfind('/') + 1);  // npos + 1 is 0
    ExtractionProgress progress(context, shownName, reader);

    context.statusLabel.setText(kExtractingText);
    progress.start();

    outcome.result = 1;
    PatchStage ownStage;
    PatchStage& stage = options.stage ? *options.stage : ownStage;
    InstallFolder installation, staged;
    if (!stage.isOpen() && !stage.open()) {
        outcome.result = 0;
        outcome.step = ExtractionStep::kStage;
        outcome.systemError = stage.lastErrno();
    } else if (InstallError e = installation.open(options.unnamedTempFiles);
               e != InstallError::kOk) {
        outcome.result = 0;
        outcome.step = ExtractionStep::kInstall;
        outcome.installError = e;
        outcome.systemError = installation.lastErrno();
    } else if (InstallError e = staged.openAt(stage.folderFd(), options.unnamedTempFiles);
               e != InstallError::kOk) {
        outcome.result = 0;
        outcome.step = ExtractionStep::kStage;
        outcome.systemError = staged.lastErrno();
    }
    stage.setSyncData(options.syncStagedData);
    Staging staging{installation, staged, stage, {}, options.prestaged};
    const mode_t umask = CurrentUmask();
    for (std::size_t i = 0; outcome.result == 1 && i < count; ++i) {
        EntryResult extracted = EntryResult::kFailed;
        try {
            extracted = ExtractEntry(reader, i, staging, names, owned, umask, progress, outcome);
        } catch (const std::bad_alloc&) {
            outcome.step = ExtractionStep::kOutOfMemory;
        }
        if (extracted == EntryResult::kFailed) {
            outcome.result = 0;
            outcome.failedEntry = reader.entry(i).name;
            break;
        }
        if (extracted == EntryResult::kSkipped) ++outcome.entriesSkipped;
        outcome.entriesDone = i + 1;
        progress.finished(i + 1);
    }
    reader.close();
    // The walk stops before the staged files go or are put in place.
    if (options.prestaged) options.prestaged->finish();
    if (outcome.result == 0) {
        // Nothing of the installation changed: the staged files just go.
        stage.discard();
    } else if (!options.stage) {
        if (CommitError e = stage.commit(); e != CommitError::kOk) {
            outcome.result = 0;
            outcome.step = ExtractionStep::kCommit;
            outcome.commitError = e;
            outcome.installError = stage.installError();
            outcome.systemError = stage.lastErrno();
        }
    }

    context.statusLabel.setText(kFinishedText);
    progress.end();
    return outcome;
}

}  // namespace

ExtractionOutcome ExtractArchive(const char* archiveName, const WorkerContext& context,
                                 const ExtractionOptions& options) {
    // Nothing below throws but an allocation, which Extract handles; this is
    // the last guard of the boundary.
    try {
        return Extract(archiveName, context, options);
    } catch (...) {
        ExtractionOutcome outcome;
        outcome.step = ExtractionStep::kOutOfMemory;
        return outcome;
    }
}

int ExtractPatchArchive(const char* archiveName, const WorkerContext& context,
                        const ExtractionOptions& options) {
    return ExtractArchive(archiveName, context, options).result;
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
        case ExtractionStep::kStage:
            if (outcome.systemError != 0)
                text += " (" + std::string(std::strerror(outcome.systemError)) + ")";
            break;
        case ExtractionStep::kCommit:
            text += ": " + std::string(CommitErrorName(outcome.commitError));
            if (outcome.commitError == CommitError::kPlace)
                text += " " + std::string(InstallErrorName(outcome.installError));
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
