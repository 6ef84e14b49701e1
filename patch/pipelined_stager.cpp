/*
 * Runs one thread that follows the archive as it downloads, reads its local headers in order and
 * inflates each file entry into a staged file. The extraction collects those files with take()
 * once it has read the central directory. The thread and its callers share running_, position_ and
 * staged_ under mutex_. changed_ is signalled whenever the walk moves to a new header, stages an
 * entry or ends. finish() sets stop_ and abandons arrival_ before joining, then removes every
 * staged file still in staged_.
 */
#include "pipelined_stager.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <system_error>

#include "byte_order.h"
#include "entry_attributes.h"
#include "install_folder.h"

namespace quen {

namespace {

// Hands the data to the staged file until the walk is told to stop.
class StoppableSink : public ZipSink {
public:
    StoppableSink(ZipSink& file, const std::atomic<bool>& stop) : file_(file), stop_(stop) {}
    bool write(const unsigned char* data, std::size_t size) override {
        // Once a stop is asked for, the write fails, so reader.read reports an error and
        // stageEntry gives up in the middle of the entry.
        return !stop_.load(std::memory_order_relaxed) && file_.write(data, size);
    }

private:
    ZipSink& file_;
    const std::atomic<bool>& stop_;
};

// Staged files are the owner's alone until the extraction gives them the
// entry's mode.
constexpr mode_t kStagedMode = 0600;

// Summed over every stager of the process and never reset here.
std::atomic<std::size_t> stagedDuringDownloads{0};

}  // namespace

PipelinedStager::PipelinedStager(std::string archivePath, PatchStage& stage, bool unnamedTempFiles)
    : path_(std::move(archivePath)),
      stagingFd_(stage.folderFd()),
      unnamedTempFiles_(unnamedTempFiles) {}

// Joins the thread before the members it uses are destroyed.
PipelinedStager::~PipelinedStager() { finish(); }

std::size_t PipelinedStager::StagedDuringDownloads() { return stagedDuringDownloads; }

bool PipelinedStager::start() {
    // A stage that is not open gives a negative descriptor.
    if (stagingFd_ < 0) return false;
    {
        std::lock_guard lock(mutex_);
        // Set before the thread exists, so that a take() right after start() waits instead of
        // returning empty at once.
        running_ = true;
    }
    try {
        thread_ = std::thread([this] { walk(); });
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        running_ = false;
        return false;
    }
    return true;
}

void PipelinedStager::walk() {
    ZipReader reader;
    InstallFolder folder;
    std::uint64_t offset = 0;
    // The file is opened once its first bytes are there: until then the
    // download may still replace it with a new one.
    bool ready = arrival_.waitFor(zipfmt::kLocalHeaderSize) &&
                 reader.openGrowing(path_.c_str(),
                                    [this](std::uint64_t end) { return arrival_.waitFor(end); }) ==
                     ZipError::kOk &&
                 folder.openAt(stagingFd_, unnamedTempFiles_) == InstallError::kOk;
    while (ready && !stop_.load()) {
        {
            std::lock_guard lock(mutex_);
            // Published before the header is read: take() for an earlier offset that is not in
            // staged_ then returns empty, since the walk has passed it.
            position_ = offset;
        }
        changed_.notify_all();
        std::size_t index = 0;
        std::uint64_t next = 0;
        bool sized = false;
        // A header that leaves its sizes to a data descriptor ends the walk, as does anything that
        // is not a local header, such as the central directory.
        if (reader.addLocalEntry(offset, index, next, sized) != ZipError::kOk || !sized) break;
        const ZipEntry& entry = reader.entry(index);
        // A folder has no data to stage.
        if (entry.name.empty() || entry.name.back() != '/') {
            // Lack of room keeps what is already staged; only a failed stageEntry drops it.
            if (!hasRoomFor(entry.uncompressedSize)) break;
            if (!stageEntry(reader, index, folder, next)) {
                // Whatever stopped it, the files staged so far give their
                // room back: the complete file's reading makes them anew.
                dropStaged();
                break;
            }
        }
        offset = next;
    }
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    changed_.notify_all();
}

bool PipelinedStager::hasRoomFor(std::uint64_t size) const {
    struct statvfs disk {};
    if (::fstatvfs(stagingFd_, &disk) != 0) return false;
    const std::uint64_t free = std::uint64_t(disk.f_bavail) * disk.f_frsize;
    const std::uint64_t toCome = arrival_.stillToCome();
    // Example: 10 GB free, 3 GB still to come, an 8 GB entry: 10 − 3 = 7 < 8, so no. UINT64_MAX
    // means the rest is unknown, which is refused.
    return toCome != UINT64_MAX && free >= toCome && free - toCome >= size;
}

void PipelinedStager::dropStaged() {
    std::lock_guard lock(mutex_);
    for (const auto& [offset, staged] : staged_)
        ::unlinkat(stagingFd_, staged.stagedName.c_str(), 0);
    staged_.clear();
}

bool PipelinedStager::stageEntry(ZipReader& reader, std::size_t index, InstallFolder& folder,
                                 std::uint64_t next) {
    const ZipEntry& entry = reader.entry(index);
    // counter_ is touched only by the walk thread.
    std::string name = "p" + std::to_string(++counter_);
    PendingFile file;
    if (folder.beginFile(name, file) != InstallError::kOk) return false;
    StoppableSink sink(file, stop_);
    if (reader.read(index, sink) != ZipError::kOk) return false;
    if (file.commit(DosDateTimeToTime(entry.dosDate, entry.dosTime), kStagedMode) !=
        InstallError::kOk)
        return false;
    if (!arrival_.ended()) {
        ++stagedDuringDownload_;
        ++stagedDuringDownloads;
    }
    {
        std::lock_guard lock(mutex_);
        // Keyed by the local header offset, which take() looks up.
        staged_.emplace(entry.localHeaderOffset, Staged{entry, next, std::move(name)});
    }
    changed_.notify_all();
    return true;
}

std::optional<PipelinedStager::Staged> PipelinedStager::take(std::uint64_t offset) {
    std::unique_lock lock(mutex_);
    // Example: take(500) waits while position_ is 500. When position_ becomes 900 and 500 is not
    // in staged_, it returns empty.
    changed_.wait(lock, [&] { return !running_ || staged_.count(offset) || position_ > offset; });
    const auto found = staged_.find(offset);
    if (found == staged_.end()) return std::nullopt;
    Staged staged = std::move(found->second);
    staged_.erase(found);
    return staged;
}

void PipelinedStager::finish() {
    stop_ = true;
    arrival_.abandon();
    if (thread_.joinable()) thread_.join();
    // Entries already taken were erased from staged_, so their files stay.
    dropStaged();
}

}  // namespace quen
