#include "delta_apply.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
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

// Hashes the installed old files on a thread of its own while the new files
// are made: neither waits for the other, and nothing is put in place before
// finish() said every old file is the one the delta starts from.
class OldFileCheck {
public:
    struct Job {
        const MappedFile* mapped;
        const DeltaFile* file;
    };
    ~OldFileCheck() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    void start(std::vector<Job> jobs) {
        jobs_ = std::move(jobs);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            run();  // no thread to be had: check them here and now
        }
    }
    // Whether a mismatch was found already; cheap, for stopping early.
    bool failing() const { return failed_.load(); }
    // Waits for the check; the path of the first file that does not match.
    std::optional<std::string> finish() {
        if (thread_.joinable()) thread_.join();
        return mismatch_;
    }

private:
    void run() {
        constexpr std::size_t kPiece = std::size_t(1) << 20;
        for (const Job& job : jobs_) {
            Sha256 sha;
            for (std::uint64_t at = 0; at < job.mapped->size() && !stop_; at += kPiece)
                sha.update(job.mapped->data() + at,
                           std::size_t(std::min<std::uint64_t>(kPiece, job.mapped->size() - at)));
            if (stop_) return;
            if (!sha.ok() || sha.finish() != job.file->oldSha256) {
                mismatch_ = job.file->path;
                failed_ = true;
                return;
            }
        }
    }

    std::vector<Job> jobs_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::optional<std::string> mismatch_;  // written by the thread before it ends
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

    // Maps each installed old file and checks it before anything is made, so
    // that a player's changed file costs nothing but the fallback.
    // Maps each installed old file and checks its size; their digests are
    // checked beside the making of the new files (OldFileCheck).
    bool mapOldFiles() {
        std::vector<OldFileCheck::Job> jobs;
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
        return true;
    }

    // A player's changed file makes a delta decode to other bytes or fail
    // to decode at all: the old file is the reason then, and it is named,
    // so that the caller knows the full patch is the way. Whatever was
    // staged goes: the installation never saw it.
    DeltaApplyOutcome& refused() {
        stage_->discard();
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
        if (!makeFile(file, pending)) return false;
        if (InstallError e = pending.commit(file.modified, file.mode); e != InstallError::kOk) {
            install(e, pending.lastErrno(), file.path);
            return false;
        }
        stage_->addFile(stagedName, file.path);
        return true;
    }

    bool makeFile(const DeltaFile& file, PendingFile& pending) {
        CheckedSink sink(pending);
        if (file.kind == DeltaFile::Kind::kWhole) {
            if (ZipError e = reader_.read(entries_.at(file.entry), sink); e != ZipError::kOk) {
                if (e == ZipError::kSinkFailed) {
                    install(InstallError::kWriteFailed, pending.lastErrno(), file.path);
                    return false;
                }
                outcome_.zipError = e;
                fail(DeltaApplyError::kEntryData, file.path);
                return false;
            }
        } else {
            const MappedFile& old = old_.at(file.path);
            for (const DeltaChunk& chunk : file.chunks)
                if (!decodeChunk(file, old, chunk, sink, pending)) return false;
        }
        if (!sink.matches(file.newSize, file.newSha256)) {
            fail(DeltaApplyError::kNewFileMismatch, file.path);
            return false;
        }
        return true;
    }

    bool decodeChunk(const DeltaFile& file, const MappedFile& old, const DeltaChunk& chunk,
                     CheckedSink& sink, PendingFile& pending) {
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
        // The window covers the reference and the new bytes; a frame that asks
        // for more than the manifest allows is refused.
        const bool ready =
            !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax,
                                                 int(std::max(ChunkWindowLog(chunk), 10u)))) &&
            !ZSTD_isError(
                ZSTD_DCtx_refPrefix(dctx_.get(), old.data() + chunk.oldOffset, chunk.oldLength));
        const unsigned long long declared =
            ZSTD_getFrameContentSize(frame.bytes().data(), frame.bytes().size());
        if (!ready || declared != chunk.newLength) {
            fail(DeltaApplyError::kDecode, file.path);
            return false;
        }
        // Decoded block by block and passed on at once: each piece is
        // hashed and written while it is still in the cache, where decoding
        // the whole chunk first would read it back from memory twice.
        ZSTD_inBuffer in{frame.bytes().data(), frame.bytes().size(), 0};
        std::uint64_t produced = 0;
        for (;;) {
            ZSTD_outBuffer piece{output_.get(), kOutputPiece, 0};
            const std::size_t left = ZSTD_decompressStream(dctx_.get(), &piece, &in);
            if (ZSTD_isError(left) || (produced += piece.pos) > chunk.newLength) {
                fail(DeltaApplyError::kDecode, file.path);
                return false;
            }
            if (piece.pos > 0 && !sink.write(output_.get(), piece.pos)) {
                install(InstallError::kWriteFailed, pending.lastErrno(), file.path);
                return false;
            }
            if (left == 0) break;  // the frame is complete
            // All input read, nothing more to give, and still not complete:
            // the frame was cut short.
            if (in.pos == in.size && piece.pos < kOutputPiece) {
                fail(DeltaApplyError::kDecode, file.path);
                return false;
            }
        }
        if (in.pos != in.size || produced != chunk.newLength) {
            fail(DeltaApplyError::kDecode, file.path);
            return false;
        }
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
    OldFileCheck oldCheck_;  // after old_: it reads the mappings until it ends
    PatchStage ownStage_;
    PatchStage* stage_;
    InstallFolder installation_;
    InstallFolder staged_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
    static constexpr std::size_t kOutputPiece = std::size_t(64) << 10;
    std::unique_ptr<unsigned char[]> output_{new unsigned char[kOutputPiece]};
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
