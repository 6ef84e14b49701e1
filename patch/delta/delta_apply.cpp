#include "delta_apply.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mapped_file.h"

namespace quen::delta {
namespace {

constexpr const char* kExtractingText = "正在解壓中...";
constexpr const char* kFinishedText = "解壓完畢正在啟動遊戲...";

struct DCtxFree {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

// Collects an entry whole, refusing more than `limit` bytes.
class BytesSink : public ZipSink {
public:
    BytesSink(std::uint64_t limit, std::uint64_t expected) : limit_(limit) {
        bytes_.reserve(std::size_t(std::min(limit, expected)));
    }
    bool write(const unsigned char* data, std::size_t size) override {
        if (bytes_.size() + size > limit_) return false;
        bytes_.insert(bytes_.end(), data, data + size);
        return true;
    }
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    std::uint64_t limit_;
    std::vector<unsigned char> bytes_;
};

// Passes a file's bytes on to its pending file, counting and hashing them.
class CheckedSink : public ZipSink {
public:
    explicit CheckedSink(PendingFile& file) : file_(file) {}
    bool write(const unsigned char* data, std::size_t size) override {
        sha_.update(data, size);
        size_ += size;
        return file_.write(data, size);
    }
    bool matches(std::uint64_t size, const Sha256Digest& digest) {
        const Sha256Digest got = sha_.finish();
        return sha_.ok() && size_ == size && got == digest;
    }

private:
    PendingFile& file_;
    Sha256 sha_;
    std::uint64_t size_ = 0;
};

// A decoded chunk; a run has two, used in turns for all its chunks: memory
// touched for the first time costs a page fault per page, so each is made
// once, in huge pages where the system gives them (and page-aligned, as the
// writes past the page cache need). zstd decodes straight into it, the chunk's new
// bytes being their own window, so nothing is copied out of a window buffer.
class DecodeBuffer {
public:
    DecodeBuffer() = default;
    ~DecodeBuffer() { release(); }
    DecodeBuffer(const DecodeBuffer&) = delete;
    DecodeBuffer& operator=(const DecodeBuffer&) = delete;

    unsigned char* reserve(std::size_t size) {
        if (size <= size_ && data_) return data_;
        release();
        constexpr std::size_t kHuge = std::size_t(2) << 20;
        const std::size_t rounded = (std::max<std::size_t>(size, 1) + kHuge - 1) / kHuge * kHuge;
        void* mapped =
            ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        ::madvise(mapped, rounded, MADV_HUGEPAGE);
        data_ = static_cast<unsigned char*>(mapped);
        size_ = rounded;
        return data_;
    }

private:
    void release() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Checks the installed old files' digests on a thread of its own while the
// main thread makes the new files: applying a delta is mostly SHA-256 (of
// every old file and every new one), so the two cores each take about half.
// The old files are hashed piece by piece from the same mapping that zstd
// refers to, so each is read once; once the main thread has made every file
// it takes over the old files this thread has not begun.
class OldFileCheck {
public:
    struct OldFile {
        const MappedFile* mapped;
        const DeltaFile* file;
    };
    ~OldFileCheck() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    void start(std::vector<OldFile> files) {
        files_ = std::move(files);
        try {
            thread_ = std::thread([this] {
                while (!stop_ && hashNextPiece()) {
                }
            });
        } catch (const std::system_error&) {
            // No thread to be had: finish() checks them all.
        }
    }

    // Whether an old file was found changed already; cheap, for stopping early.
    bool failing() const { return failed_.load(); }
    // Checks the old files nobody has begun, then waits for the rest; the
    // path of an old file that does not match, if any.
    std::optional<std::string> finish() {
        for (std::size_t i = 0; !failed_ && (i = nextFile_++) < files_.size();) {
            Sha256 sha;
            sha.update(files_[i].mapped->data(), std::size_t(files_[i].mapped->size()));
            check(files_[i], sha);
        }
        if (thread_.joinable()) thread_.join();
        const std::lock_guard lock(mutex_);
        return mismatch_;
    }

private:
    // Hashes the next piece of the old file this thread is on, taking the
    // next one nobody has begun when it has none; false once there is none
    // left or one did not match.
    bool hashNextPiece() {
        constexpr std::size_t kPiece = std::size_t(4) << 20;
        if (failed_) return false;
        if (!sha_) {
            current_ = nextFile_++;
            if (current_ >= files_.size()) return false;
            sha_.emplace();
            at_ = 0;
        }
        const OldFile& old = files_[current_];
        const std::size_t piece =
            std::size_t(std::min<std::uint64_t>(kPiece, old.mapped->size() - at_));
        sha_->update(old.mapped->data() + at_, piece);
        at_ += piece;
        if (at_ < old.mapped->size()) return true;
        check(old, *sha_);
        sha_.reset();
        return true;
    }

    void check(const OldFile& old, Sha256& sha) {
        if (sha.ok() && sha.finish() == old.file->oldSha256 && sha.ok()) return;
        const std::lock_guard lock(mutex_);
        if (!mismatch_) mismatch_ = old.file->path;
        failed_ = true;
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::optional<std::string> mismatch_;
    // Each is hashed whole by the thread that takes it.
    std::vector<OldFile> files_;
    std::atomic<std::size_t> nextFile_{0};
    std::atomic<bool> failed_{false};
    // The thread's file under way.
    std::size_t current_ = 0;
    std::uint64_t at_ = 0;
    std::optional<Sha256> sha_;
};

// Writes decoded chunks into their staged files, in order, on a thread of
// its own: the writes go straight to the disk where the file system allows
// it, and mostly wait for the device, which they do while the other threads
// decode and hash. Each write is numbered; its bytes must stay as they are
// until waitFor() that number returned.
class ChunkWriter {
public:
    ~ChunkWriter() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void start() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: each write happens at once.
        }
    }

    std::uint64_t write(PendingFile& file, const unsigned char* data, std::size_t size) {
        if (!thread_.joinable()) {
            if (!WriteInPieces(file, data, size)) ok_ = false;
            return ++queued_;
        }
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back({&file, data, size});
            ++queued_;
        }
        wake_.notify_all();
        return queued_;
    }
    // Waits for write `number` and every one before it; false when any
    // write so far failed.
    bool waitFor(std::uint64_t number) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return written_ >= number || !thread_.joinable(); });
        return ok_;
    }
    bool waitAll() { return waitFor(queued_); }

private:
    struct Job {
        PendingFile* file;
        const unsigned char* data;
        std::size_t size;
    };

    // Direct writes in large pieces, each a request the device can take at
    // once; ordinary ones in the extraction's 64 KiB pieces, which made the
    // kernel's copy into the page cache faster in a profile here than one
    // write of a whole chunk.
    static bool WriteInPieces(PendingFile& file, const unsigned char* data, std::size_t size) {
        const std::size_t piece =
            file.writesThroughToDisk() ? std::size_t(8) << 20 : std::size_t(64) << 10;
        for (std::size_t at = 0; at < size; at += piece)
            if (!file.write(data + at, std::min(piece, size - at))) return false;
        return true;
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            const Job job = jobs_.front();
            jobs_.pop_front();
            // A failed write fails the run: the writes after it are skipped.
            const bool skip = !ok_;
            lock.unlock();
            const bool ok = skip || WriteInPieces(*job.file, job.data, job.size);
            lock.lock();
            if (!ok) ok_ = false;
            ++written_;
            done_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;  // to the thread: a job, or stop
    std::condition_variable done_;  // from it: a job done
    std::deque<Job> jobs_;
    std::uint64_t queued_ = 0;   // the main thread's count
    std::uint64_t written_ = 0;  // under the mutex
    bool ok_ = true;             // under the mutex, once the thread runs
    bool stop_ = false;
};

// Drops the mappings it is given on a thread of its own, which it joins
// when it goes; at once where no thread is to be had.
class ReleaseInBackground {
public:
    explicit ReleaseInBackground(std::map<std::string, MappedFile> mappings) {
        try {
            thread_ = std::thread([m = std::move(mappings)]() mutable {
                for (auto& [path, mapped] : m) mapped.releaseAndForget();
            });
        } catch (const std::system_error&) {
        }
    }
    ~ReleaseInBackground() {
        if (thread_.joinable()) thread_.join();
    }
    ReleaseInBackground(const ReleaseInBackground&) = delete;
    ReleaseInBackground& operator=(const ReleaseInBackground&) = delete;

private:
    std::thread thread_;
};

class Applier {
public:
    Applier(const char* archive, const WorkerContext& context, PatchStage* stage)
        : archive_(archive), context_(context), stage_(stage ? stage : &ownStage_) {
        const std::string path = archive;
        const std::size_t slash = path.rfind('/');
        name_ = slash == path.npos ? path : path.substr(slash + 1);
    }

    DeltaApplyOutcome run(const std::string& from, const std::string& to) {
        if (!readManifest(from, to)) return outcome_;
        if (!mapOldFiles()) return outcome_;

        context_.statusLabel.setText(kExtractingText);
        const std::size_t count = manifest_.files.size();
        context_.progressBar.setRange32(0, std::int32_t(std::min<std::size_t>(count, INT32_MAX)));
        context_.progressBar.setPos(0);
        report(0);

        // Every file is staged and checked; the installation changes only in
        // the commit, together with the rest of the patch.
        if (!openStage()) return refused();
        for (std::size_t i = 0; i < count; ++i) {
            if (oldCheck_.failing() || !stageFile(manifest_.files[i])) return refused();
            context_.progressBar.setPos(std::int32_t(std::min<std::size_t>(i + 1, INT32_MAX)));
            report(i + 1);
        }
        if (oldCheck_.finish()) return refused();
        // Nothing refers to the old files any more. Tearing down a gigabyte
        // of mapped pages takes a good part of a second: it happens beside
        // the commit, which mostly waits for the disk.
        ReleaseInBackground oldFilesGone(std::move(old_));
        for (const DeltaFolder& f : manifest_.folders) stage_->addFolder(f.path, f.mode);
        if (stage_ == &ownStage_) {
            if (CommitError e = ownStage_.commit(); e != CommitError::kOk) {
                outcome_.commitError = e;
                outcome_.installError = ownStage_.installError();
                outcome_.systemError = ownStage_.lastErrno();
                return fail(DeltaApplyError::kCommit);
            }
        }
        context_.statusLabel.setText(kFinishedText);
        return outcome_;
    }

private:
    DeltaApplyOutcome& fail(DeltaApplyError error, const std::string& path = "") {
        outcome_.error = error;
        outcome_.path = path;
        return outcome_;
    }
    DeltaApplyOutcome& install(InstallError error, int systemError, const std::string& path) {
        outcome_.installError = error;
        outcome_.systemError = systemError;
        return fail(DeltaApplyError::kInstall, path);
    }
    void report(std::size_t done) {
        ProgressDetail detail;
        detail.phase = ProgressDetail::Phase::kExtract;
        detail.name = name_;
        detail.done = std::int64_t(done);
        detail.total = std::int64_t(manifest_.files.size());
        context_.progressBar.progressDetail(detail);
    }

    bool readManifest(const std::string& from, const std::string& to) {
        if (ZipError e = reader_.open(archive_); e != ZipError::kOk) {
            outcome_.zipError = e;
            fail(DeltaApplyError::kOpen);
            return false;
        }
        for (std::size_t i = 0; i < reader_.entryCount(); ++i) entries_[reader_.entry(i).name] = i;
        const auto found = entries_.find(kManifestName);
        if (found == entries_.end() ||
            reader_.entry(found->second).uncompressedSize > kMaxManifestBytes) {
            fail(DeltaApplyError::kNoManifest);
            return false;
        }
        BytesSink sink(kMaxManifestBytes, reader_.entry(found->second).uncompressedSize);
        if (ZipError e = reader_.read(found->second, sink); e != ZipError::kOk) {
            outcome_.zipError = e;
            fail(DeltaApplyError::kEntryData, kManifestName);
            return false;
        }
        const std::string_view text(reinterpret_cast<const char*>(sink.bytes().data()),
                                    sink.bytes().size());
        if (ManifestError e = ParseManifest(text, manifest_); e != ManifestError::kOk) {
            outcome_.manifestError = e;
            fail(DeltaApplyError::kBadManifest);
            return false;
        }
        if (manifest_.fromWord != from || manifest_.toWord != to) {
            fail(DeltaApplyError::kWrongVersions);
            return false;
        }
        for (const DeltaFile& file : manifest_.files) {
            if (file.kind == DeltaFile::Kind::kWhole && !entries_.count(file.entry)) {
                fail(DeltaApplyError::kMissingEntry, file.path);
                return false;
            }
            for (const DeltaChunk& chunk : file.chunks)
                if (!entries_.count(chunk.entry)) {
                    fail(DeltaApplyError::kMissingEntry, file.path);
                    return false;
                }
        }
        return true;
    }

    // Maps each installed old file and checks its size; their digests are
    // checked beside the making of the new files (OldFileCheck), from the same
    // mapping that zstd refers to, so each is read once.
    bool mapOldFiles() {
        std::vector<OldFileCheck::OldFile> jobs;
        for (const DeltaFile& file : manifest_.files) {
            if (file.kind != DeltaFile::Kind::kDelta) continue;
            MappedFile old;
            // A link in the installation's place is not the file we shipped.
            if (!old.open(file.path.c_str(), true) || old.size() != file.oldSize) {
                fail(DeltaApplyError::kOldFileMismatch, file.path);
                return false;
            }
            const auto placed = old_.emplace(file.path, std::move(old)).first;
            jobs.push_back({&placed->second, &file});
        }
        oldCheck_.start(std::move(jobs));
        writer_.start();
        return true;
    }

    // A player's changed file makes a delta decode to other bytes or fail
    // to decode at all: the old file is the reason then, and it is named,
    // so that the caller knows the full patch is the way. Whatever was
    // staged goes: the installation never saw it.
    DeltaApplyOutcome& refused() {
        stage_->discard();
        writer_.waitAll();
        if (const std::optional<std::string> mismatch = oldCheck_.finish()) {
            outcome_.zipError = ZipError::kOk;
            outcome_.installError = InstallError::kOk;
            return fail(DeltaApplyError::kOldFileMismatch, *mismatch);
        }
        return outcome_;
    }

    // The caller's stage (opened when it is not yet) or one of our own; the
    // installation is only looked at, for the targets' ways, the new files
    // are written into the staging folder.
    bool openStage() {
        if (!stage_->isOpen() && !stage_->open()) {
            outcome_.systemError = stage_->lastErrno();
            fail(DeltaApplyError::kStage);
            return false;
        }
        if (InstallError e = installation_.open(); e != InstallError::kOk) {
            install(e, installation_.lastErrno(), "");
            return false;
        }
        if (InstallError e = staged_.openAt(stage_->folderFd()); e != InstallError::kOk) {
            install(e, staged_.lastErrno(), "");
            return false;
        }
        return true;
    }

    // Writes one new file whole into the staging folder, checks it, gives
    // it its time and mode and adds it to the stage. A target whose way is
    // blocked (a link or a file where a folder must be) fails here, while
    // nothing has changed, instead of half-way through the commit.
    bool stageFile(const DeltaFile& file) {
        if (InstallError e = installation_.checkTarget(file.path); e != InstallError::kOk) {
            install(e, installation_.lastErrno(), file.path);
            return false;
        }
        const std::string stagedName = stage_->nextName();
        PendingFile pending;
        if (InstallError e = staged_.beginFile(stagedName, pending); e != InstallError::kOk) {
            install(e, staged_.lastErrno(), file.path);
            return false;
        }
        // Its last chunks may still be on their way into it on the writer's
        // thread, whichever way this ends (an exception included).
        struct WrittenBeforeClosed {
            ChunkWriter& writer;
            ~WrittenBeforeClosed() { writer.waitAll(); }
        } written{writer_};
        const bool made = makeFile(file, pending);
        if (!writer_.waitAll() && made) {
            install(InstallError::kWriteFailed, pending.lastErrno(), file.path);
            return false;
        }
        if (!made) return false;
        if (InstallError e = pending.commit(file.modified, file.mode); e != InstallError::kOk) {
            install(e, pending.lastErrno(), file.path);
            return false;
        }
        stage_->addFile(stagedName, file.path);
        return true;
    }

    bool makeFile(const DeltaFile& file, PendingFile& pending) {
        if (file.kind == DeltaFile::Kind::kWhole) {
            CheckedSink sink(pending);
            if (ZipError e = reader_.read(entries_.at(file.entry), sink); e != ZipError::kOk) {
                if (e == ZipError::kSinkFailed) {
                    install(InstallError::kWriteFailed, pending.lastErrno(), file.path);
                    return false;
                }
                outcome_.zipError = e;
                fail(DeltaApplyError::kEntryData, file.path);
                return false;
            }
            if (!sink.matches(file.newSize, file.newSha256)) {
                fail(DeltaApplyError::kNewFileMismatch, file.path);
                return false;
            }
            return true;
        }
        const MappedFile& old = old_.at(file.path);
        // A pack of many megabytes goes past the page cache; a small file
        // is not worth a wait for the device.
        constexpr std::uint64_t kDirectFrom = std::uint64_t(8) << 20;
        if (file.newSize >= kDirectFrom) pending.writeThroughToDisk();
        Sha256 sha;
        for (const DeltaChunk& chunk : file.chunks)
            if (!decodeChunk(file, old, chunk, sha, pending)) return false;
        // The chunks' lengths add up to the new size (the manifest says so).
        if (const Sha256Digest got = sha.finish(); !sha.ok() || got != file.newSha256) {
            fail(DeltaApplyError::kNewFileMismatch, file.path);
            return false;
        }
        return true;
    }

    // Decodes one chunk whole into one of the two buffers, hands it over to
    // be written and hashes it meanwhile; the next chunk is decoded into the
    // other buffer while this one is still being written.
    bool decodeChunk(const DeltaFile& file, const MappedFile& old, const DeltaChunk& chunk,
                     Sha256& sha, PendingFile& pending) {
        const std::size_t index = entries_.at(chunk.entry);
        // A frame never holds more than the bytes it makes plus zstd's
        // framing: a larger entry is damaged and is not read into memory.
        if (reader_.entry(index).uncompressedSize > ZSTD_compressBound(chunk.newLength)) {
            fail(DeltaApplyError::kDecode, file.path);
            return false;
        }
        BytesSink frame(ZSTD_compressBound(chunk.newLength), reader_.entry(index).uncompressedSize);
        if (ZipError e = reader_.read(index, frame); e != ZipError::kOk) {
            outcome_.zipError = e;
            fail(DeltaApplyError::kEntryData, file.path);
            return false;
        }
        if (!dctx_) dctx_.reset(ZSTD_createDCtx());
        if (!dctx_) throw std::bad_alloc();
        ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_and_parameters);
        // The frame must make exactly the chunk's bytes, from exactly the
        // reference the manifest names; its output has no room for more.
        const bool ready = !ZSTD_isError(
            ZSTD_DCtx_refPrefix(dctx_.get(), old.data() + chunk.oldOffset, chunk.oldLength));
        const unsigned long long declared =
            ZSTD_getFrameContentSize(frame.bytes().data(), frame.bytes().size());
        if (!ready || declared != chunk.newLength) {
            fail(DeltaApplyError::kDecode, file.path);
            return false;
        }
        // The buffer holds the chunk before last until it is written (and
        // may be made anew below for a larger one).
        const std::size_t buffer = nextBuffer_;
        nextBuffer_ ^= 1;
        if (!writer_.waitFor(lastWrite_[buffer])) {
            install(InstallError::kWriteFailed, pending.lastErrno(), file.path);
            return false;
        }
        unsigned char* out = outputs_[buffer].reserve(std::size_t(chunk.newLength));
        if (!out) throw std::bad_alloc();
        const std::size_t made = ZSTD_decompressDCtx(dctx_.get(), out, std::size_t(chunk.newLength),
                                                     frame.bytes().data(), frame.bytes().size());
        if (ZSTD_isError(made) || made != chunk.newLength) {
            fail(DeltaApplyError::kDecode, file.path);
            return false;
        }
        lastWrite_[buffer] = writer_.write(pending, out, made);
        sha.update(out, made);
        return true;
    }

    const char* archive_;
    std::string name_;
    const WorkerContext& context_;
    DeltaApplyOutcome outcome_;
    ZipReader reader_;
    std::map<std::string, std::size_t> entries_;
    DeltaManifest manifest_;
    std::map<std::string, MappedFile> old_;
    PatchStage ownStage_;
    PatchStage* stage_;
    InstallFolder installation_;
    InstallFolder staged_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
    DecodeBuffer outputs_[2];
    std::uint64_t lastWrite_[2] = {0, 0};  // the writer's number of each buffer's last write
    std::size_t nextBuffer_ = 0;
    // Last: they read the mappings and the buffers until they end.
    OldFileCheck oldCheck_;
    ChunkWriter writer_;
};

}  // namespace

const char* DeltaApplyErrorName(DeltaApplyError error) {
    switch (error) {
        case DeltaApplyError::kOk:
            return "ok";
        case DeltaApplyError::kOpen:
            return "open";
        case DeltaApplyError::kNoManifest:
            return "no-manifest";
        case DeltaApplyError::kBadManifest:
            return "bad-manifest";
        case DeltaApplyError::kWrongVersions:
            return "wrong-versions";
        case DeltaApplyError::kMissingEntry:
            return "missing-entry";
        case DeltaApplyError::kOldFileMismatch:
            return "old-file-mismatch";
        case DeltaApplyError::kEntryData:
            return "entry-data";
        case DeltaApplyError::kDecode:
            return "decode";
        case DeltaApplyError::kNewFileMismatch:
            return "new-file-mismatch";
        case DeltaApplyError::kInstall:
            return "install";
        case DeltaApplyError::kStage:
            return "stage";
        case DeltaApplyError::kCommit:
            return "commit";
        case DeltaApplyError::kOutOfMemory:
            return "out-of-memory";
    }
    return "unknown";
}

std::string DescribeDeltaOutcome(const DeltaApplyOutcome& outcome) {
    std::string text = DeltaApplyErrorName(outcome.error);
    if (outcome.error == DeltaApplyError::kOpen || outcome.error == DeltaApplyError::kEntryData)
        text += std::string(": ") + ZipErrorName(outcome.zipError);
    if (outcome.error == DeltaApplyError::kBadManifest)
        text += std::string(": ") + ManifestErrorName(outcome.manifestError);
    if (outcome.error == DeltaApplyError::kInstall)
        text += std::string(": ") + InstallErrorName(outcome.installError);
    if (outcome.error == DeltaApplyError::kCommit)
        text += std::string(": ") + CommitErrorName(outcome.commitError);
    if (!outcome.path.empty()) text += " (" + outcome.path + ")";
    return text;
}

DeltaApplyOutcome ApplyDeltaArchive(const char* archive, const std::string& from,
                                    const std::string& to, const WorkerContext& context,
                                    PatchStage* stage) {
    try {
        Applier applier(archive, context, stage);
        return applier.run(from, to);
    } catch (const std::bad_alloc&) {
        if (stage) stage->discard();
        DeltaApplyOutcome outcome;
        outcome.error = DeltaApplyError::kOutOfMemory;
        return outcome;
    }
}

}  // namespace quen::delta
