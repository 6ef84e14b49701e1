/*
 * Builds a delta archive, a ZIP file whose manifest entry lists every carried file. For each
 * input, AddFile either encodes the new file as a series of zstd frames or stores the new file
 * whole, deflated when that pays. Each frame compresses one chunk of the new file and uses a
 * window of the old file as its prefix. WriteDeltaArchive shares one zstd context across all
 * files, resetting it for every chunk. It writes the entries into a temporary file, appends the
 * manifest last, finishes the ZIP and renames the result into place.
 */
#include "delta_encoder.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "mapped_file.h"
#include "zip_writer.h"

namespace quen::delta {
namespace {

namespace fs = std::filesystem;

// ZIP compression methods: 0 is stored, 8 is deflate; 3 is the ZIP host code for Unix.
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint8_t kHostUnix = 3;
constexpr int kDeflateLevel = 6;
// Only the first 4 MiB (4 << 20 bytes) are trial-compressed to decide on deflate.
constexpr std::size_t kDeflateSample = std::size_t(4) << 20;

// Deleter so a unique_ptr frees the zstd context on every return path.
struct CCtxFree {
    void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

// True when deflate shrinks a sample of the file's start: packs that are
// already compressed are stored, which saves the launcher the inflation.
bool WorthDeflating(const MappedFile& file) {
    // The sample is the whole file when it is under 4 MiB; an empty file is stored.
    const std::size_t sample = std::size_t(std::min<std::uint64_t>(file.size(), kDeflateSample));
    if (sample == 0) return false;
    uLongf bound = compressBound(uLong(sample));
    const auto out = std::make_unique<Bytef[]>(bound);
    // Level 1 keeps the trial fast; any zlib failure counts as not worth it.
    if (compress2(out.get(), &bound, file.data(), uLong(sample), 1) != Z_OK) return false;
    // Deflate must save more than 5%: a 1,000,000-byte sample has to shrink below 950,000 bytes.
    return bound < sample - sample / 20;
}

// The zstd frame of `chunk` of `newFile` over `oldFile`, or nothing when it
// would exceed `limit` bytes.
std::optional<std::string> EncodeChunk(ZSTD_CCtx* cctx, const MappedFile& oldFile,
                                       const MappedFile& newFile, std::uint64_t newOffset,
                                       const DeltaChunk& chunk, int level, std::size_t limit,
                                       std::string& error) {
    // Resetting drops the previous chunk's prefix and parameters, since each frame must reference
    // only its own old window.
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
    // The window must span the old prefix plus the new chunk, so that matches reach back into the
    // prefix; 192 MiB old plus 128 MiB new is 320 MiB, which gives log 29.
    const unsigned windowLog = std::max(ChunkWindowLog(chunk), 10u);
    const bool ok =
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, int(windowLog))) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)) &&
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1)) &&
        // The manifest's SHA-256 checks the result; a second check costs time.
        !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0)) &&
        !ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, oldFile.data() + chunk.oldOffset, chunk.oldLength));
    if (!ok) {
        error = "zstd refused the parameters";
        return std::nullopt;
    }
    // The buffer is capped at limit + 1, so a frame that would exceed the budget fails with
    // dstSize_tooSmall rather than needing the full bound.
    std::string frame(std::min(ZSTD_compressBound(chunk.newLength), limit + 1), '\0');
    const std::size_t written = ZSTD_compress2(cctx, frame.data(), frame.size(),
                                               newFile.data() + newOffset, chunk.newLength);
    if (ZSTD_isError(written)) {
        // Running out of room is not an error: the empty `error` tells the caller to store the
        // file whole instead.
        if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
        error = std::string("zstd: ") + ZSTD_getErrorName(written);
        return std::nullopt;
    }
    if (written > limit) return std::nullopt;
    frame.resize(written);
    return frame;
}

ZipEntrySpec Spec(std::string name, std::uint16_t method) {
    ZipEntrySpec spec;
    spec.name = std::move(name);
    spec.method = method;
    spec.hostSystem = kHostUnix;
    spec.level = kDeflateLevel;
    return spec;
}

// The writer pulls data through the callback in pieces of at most `capacity`; the callback returns
// 0 once all `size` bytes have been handed over.
bool AddBytes(ZipWriter& writer, const ZipEntrySpec& spec, const unsigned char* data,
              std::uint64_t size, std::string& error) {
    std::uint64_t at = 0;
    const ZipWriteError e = writer.add(spec, [&](unsigned char* buffer, std::size_t capacity) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(capacity, size - at));
        std::copy_n(data + at, n, buffer);
        at += n;
        return long(n);
    });
    if (e != ZipWriteError::kOk) {
        error = spec.name + ": " + ZipWriteErrorName(e);
        return false;
    }
    return true;
}

// Adds one file's entries to the archive and its lines to the manifest.
bool AddFile(ZipWriter& writer, ZSTD_CCtx* cctx, const DeltaInput& input, std::size_t index,
             const DeltaOptions& options, DeltaManifest& manifest, DeltaSummary& summary,
             std::string& error) {
    MappedFile newFile;
    if (!newFile.open(input.newFile.c_str(), false)) {
        error = input.newFile.string() + ": cannot read";
        return false;
    }
    DeltaFile file;
    file.path = input.path;
    file.mode = input.mode;
    file.modified = input.modified;
    file.newSize = newFile.size();
    file.newSha256 = Sha256Of(newFile.data(), newFile.size());
    summary.newBytes += file.newSize;
    // Whole entries are named "f<index>", and delta chunks "f<index>.<k>", so names are unique
    // within the archive.
    const std::string entry = "f" + std::to_string(index);

    std::vector<std::string> frames;
    // A delta is tried only for a file with an old version and at least one byte; an empty file
    // goes in whole, which also keeps newSize - 1 from wrapping.
    if (input.oldFile && file.newSize > 0) {
        MappedFile oldFile;
        if (!oldFile.open(input.oldFile->c_str(), false)) {
            error = input.oldFile->string() + ": cannot read";
            return false;
        }
        file.oldSize = oldFile.size();
        file.oldSha256 = Sha256Of(oldFile.data(), oldFile.size());
        // Worth it only while it stays smaller than the file itself.
        std::size_t budget = std::size_t(file.newSize - 1);
        std::uint64_t offset = 0;
        std::vector<DeltaChunk> chunks = PlanChunks(file.oldSize, file.newSize, options);
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            chunks[k].entry = entry + "." + std::to_string(k);
            std::optional<std::string> frame = EncodeChunk(cctx, oldFile, newFile, offset,
                                                           chunks[k], options.level, budget, error);
            // A non-empty error is a real failure; a missing frame with no error only means the
            // delta is too large.
            if (!error.empty()) return false;
            if (!frame) {
                // One chunk over budget discards every frame, and the file falls back to a whole
                // entry.
                frames.clear();
                break;
            }
            // The frame is at most the remaining budget, so this subtraction cannot wrap.
            budget -= frame->size();
            // The new file's read position advances by exactly each chunk's newLength.
            offset += chunks[k].newLength;
            frames.push_back(std::move(*frame));
        }
        if (!frames.empty()) {
            file.kind = DeltaFile::Kind::kDelta;
            file.chunks = std::move(chunks);
        }
    }
    if (file.kind == DeltaFile::Kind::kDelta) {
        // Frames are stored, not deflated, because they are already zstd-compressed.
        for (std::size_t k = 0; k < frames.size(); ++k)
            if (!AddBytes(writer, Spec(file.chunks[k].entry, kStored),
                          reinterpret_cast<const unsigned char*>(frames[k].data()),
                          frames[k].size(), error))
                return false;
        ++summary.deltaFiles;
    } else {
        // Only whole files carry an entry name; delta files name their entries through their
        // chunks.
        file.entry = entry;
        const std::uint16_t method = WorthDeflating(newFile) ? kDeflated : kStored;
        if (!AddBytes(writer, Spec(entry, method), newFile.data(), newFile.size(), error))
            return false;
        ++summary.wholeFiles;
    }
    manifest.files.push_back(std::move(file));
    return true;
}

}  // namespace

std::vector<DeltaChunk> PlanChunks(std::uint64_t oldSize, std::uint64_t newSize,
                                   const DeltaOptions& options) {
    std::vector<DeltaChunk> chunks;
    // A chunkBytes of zero is treated as 1, so the loop always advances.
    const std::uint64_t step = std::max<std::uint64_t>(options.chunkBytes, 1);
    // A new size of 0 yields no chunks.
    for (std::uint64_t start = 0; start < newSize; start += step) {
        DeltaChunk chunk;
        chunk.newLength = std::min(step, newSize - start);
        // The reference starts marginBytes before the new chunk's position, clamped at 0.
        const std::uint64_t from = start > options.marginBytes ? start - options.marginBytes : 0;
        const std::uint64_t to = start + chunk.newLength + options.marginBytes;
        // Both ends are clamped to the old size, so the reference may be empty. With old 100 MiB,
        // new 300 MiB, 128 MiB chunks and a 32 MiB margin, the chunks reference old [0,100),
        // [96,100) and an empty slice at 100.
        chunk.oldOffset = std::min(from, oldSize);
        chunk.oldLength = std::min(to, oldSize) - chunk.oldOffset;
        chunks.push_back(chunk);
    }
    return chunks;
}

bool WriteDeltaArchive(const fs::path& archive, const std::string& from, const std::string& to,
                       const std::vector<DeltaFolder>& folders,
                       const std::vector<DeltaInput>& files, const DeltaOptions& options,
                       DeltaSummary& summary, std::string& error) {
    summary = DeltaSummary{};
    // The temporary ".<name>.partial" lies in the same directory, so the rename stays within one
    // filesystem.
    const fs::path temporary =
        archive.parent_path() / ("." + archive.filename().string() + ".partial");
    auto fail = [&temporary]() {
        std::remove(temporary.c_str());
        return false;
    };
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    // No temporary file exists yet at this point, so there is nothing to remove.
    if (!cctx) {
        error = "zstd: out of memory";
        return false;
    }
    ZipWriter writer;
    if (const ZipWriteError e = writer.create(temporary.c_str()); e != ZipWriteError::kOk) {
        error = temporary.string() + ": " + ZipWriteErrorName(e);
        return fail();
    }
    DeltaManifest manifest;
    manifest.fromWord = from;
    manifest.toWord = to;
    manifest.folders = folders;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (!AddFile(writer, cctx.get(), files[i], i, options, manifest, summary, error))
            return fail();
    // The manifest is written after every file, because it needs each file's digests and chunk
    // entries.
    const std::string text = WriteManifest(manifest);
    if (!AddBytes(writer, Spec(kManifestName, kStored),
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(), error))
        return fail();
    if (const ZipWriteError e = writer.finish(); e != ZipWriteError::kOk) {
        error = temporary.string() + ": " + ZipWriteErrorName(e);
        return fail();
    }
    // The archive appears under its final name only once the ZIP has been finished without error.
    if (std::rename(temporary.c_str(), archive.c_str()) != 0) {
        error = archive.string() + ": cannot rename into place";
        return fail();
    }
    return true;
}

}  // namespace quen::delta
