#include "delta_apply.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <new>
#include <set>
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

// The decoded chunk, reused for every chunk of a run: memory touched for
// the first time costs a page fault per page, so it is made once, in huge
// pages where the system gives them.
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

// What one file of the manifest became before it is put in place.
struct Made {
    const DeltaFile* file = nullptr;
    PendingFile pending;
};

class Applier {
public:
    Applier(const char* archive, const WorkerContext& context)
        : archive_(archive), context_(context) {
        const std::string path = archive;
        const std::size_t slash = path.rfind('/');
        name_ = slash == path.npos ? path : path.substr(slash + 1);
    }

    DeltaApplyOutcome run(const std::string& from, const std::string& to) {
        if (!readManifest(from, to)) return outcome_;
        if (!checkOldFiles()) return outcome_;

        context_.statusLabel.setText(kExtractingText);
        const std::size_t count = manifest_.files.size();
        context_.progressBar.setRange32(0, std::int32_t(std::min<std::size_t>(count, INT32_MAX)));
        context_.progressBar.setPos(0);
        report(0);

        // Folders that the new files bring are made on the way; should a
        // later file fail, they go again, so a refused delta leaves no trace.
        std::vector<std::string> missing = MissingFolders();
        struct Sweep {
            const std::vector<std::string>& folders;
            bool keep = false;
            ~Sweep() {
                if (keep) return;
                for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
            }
        } sweep{missing};
        std::vector<Made> made;
        made.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            made.push_back(Made{&manifest_.files[i], PendingFile()});
            if (!makeFile(*made.back().file, made.back().pending)) return outcome_;
            context_.progressBar.setPos(std::int32_t(std::min<std::size_t>(i + 1, INT32_MAX)));
            report(i + 1);
        }
        // Every file is made and checked: only now does the installation change.
        for (Made& m : made)
            if (InstallError e = m.pending.commit(m.file->modified, m.file->mode);
                e != InstallError::kOk)
                return install(e, m.pending.lastErrno(), m.file->path);
        sweep.keep = true;
        InstallFolder& top = folderFor("");
        for (const DeltaFolder& f : manifest_.folders) top.makeFolder(f.path, f.mode);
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
    bool checkOldFiles() {
        for (const DeltaFile& file : manifest_.files) {
            if (file.kind != DeltaFile::Kind::kDelta) continue;
            MappedFile old;
            // A link in the installation's place is not the file we shipped.
            if (!old.open(file.path.c_str(), true) || old.size() != file.oldSize ||
                Sha256Of(old.data(), old.size()) != file.oldSha256) {
                fail(DeltaApplyError::kOldFileMismatch, file.path);
                return false;
            }
            old_.emplace(file.path, std::move(old));
        }
        return true;
    }

    // The folders of the manifest and above its files that do not exist yet,
    // parents before children.
    std::vector<std::string> MissingFolders() const {
        std::set<std::string> paths;
        auto addWithParents = [&paths](const std::string& path) {
            for (std::size_t slash = path.find('/'); slash != path.npos;
                 slash = path.find('/', slash + 1))
                paths.insert(path.substr(0, slash));
        };
        for (const DeltaFolder& f : manifest_.folders) addWithParents(f.path + "/");
        for (const DeltaFile& f : manifest_.files) addWithParents(f.path);
        std::vector<std::string> missing;
        struct stat status {};
        for (const std::string& path : paths)  // sorted: a parent before its children
            if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) missing.push_back(path);
        return missing;
    }

    // A pending file is renamed through the descriptor of its folder, which
    // its InstallFolder keeps open only while it stays in that folder; the
    // files wait for their renames together, so each folder has its own.
    InstallFolder& folderFor(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == path.npos ? "" : path.substr(0, slash);
        std::unique_ptr<InstallFolder>& folder = folders_[parent];
        if (!folder) folder = std::make_unique<InstallFolder>();
        return *folder;
    }

    bool makeFile(const DeltaFile& file, PendingFile& pending) {
        InstallFolder& folder = folderFor(file.path);
        InstallError e = InstallError::kOk;
        if (!opened_.count(&folder)) {
            e = folder.open();
            opened_.insert(&folder);
        }
        if (e == InstallError::kOk) e = folder.beginFile(file.path, pending);
        if (e != InstallError::kOk) {
            install(e, folder.lastErrno(), file.path);
            return false;
        }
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
        // Decoded in one call into a buffer of the chunk's size: the output
        // is its own window, and zstd needs no buffer of its own.
        unsigned char* out = output_.reserve(std::size_t(chunk.newLength));
        if (!out) throw std::bad_alloc();
        const std::size_t got = ZSTD_decompressDCtx(dctx_.get(), out, chunk.newLength,
                                                    frame.bytes().data(), frame.bytes().size());
        if (ZSTD_isError(got) || got != chunk.newLength) {
            fail(DeltaApplyError::kDecode, file.path);
            return false;
        }
        if (!sink.write(out, got)) {
            install(InstallError::kWriteFailed, pending.lastErrno(), file.path);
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
    std::map<std::string, std::unique_ptr<InstallFolder>> folders_;
    std::set<const InstallFolder*> opened_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx_;
    DecodeBuffer output_;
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
    if (!outcome.path.empty()) text += " (" + outcome.path + ")";
    return text;
}

DeltaApplyOutcome ApplyDeltaArchive(const char* archive, const std::string& from,
                                    const std::string& to, const WorkerContext& context) {
    try {
        Applier applier(archive, context);
        return applier.run(from, to);
    } catch (const std::bad_alloc&) {
        DeltaApplyOutcome outcome;
        outcome.error = DeltaApplyError::kOutOfMemory;
        return outcome;
    }
}

}  // namespace quen::delta
