#include "delta_update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "delta_apply.h"
#include "delta_offer.h"
#include "launcher_files.h"
#include "minisign_format.h"

namespace quen {
namespace {

// The launcher's folder, made if missing; false when something else has
// its name (the full archive is then fetched as before).
bool EnsureFolder() {
    if (::mkdir(kLauncherFolder, 0755) == 0) return true;
    struct stat status {};
    return errno == EEXIST && ::lstat(kLauncherFolder, &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes the fetched archive whatever happens after it arrived.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
    ~RemovedAtEnd() { std::remove(path_.c_str()); }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    std::string path_;
};

}  // namespace

std::string DeltaArchivePath(const std::string& file) {
    return std::string(kLauncherFolder) + "/" + file;
}

DeltaRunEnd TryDeltaUpdate(const WorkerContext& context, const std::string& localWord,
                           const std::string& serverWord, const DeltaFetch& fetch,
                           PatchStage& stage) {
    const std::optional<DeltaOffer> offer = FindDeltaOffer(kServerVersionFile, localWord);
    if (!offer) return DeltaRunEnd::kNotOffered;
    if (!EnsureFolder()) return DeltaRunEnd::kFallBack;
    const std::string local = DeltaArchivePath(offer->file);
    // Its signature too: the worker's checks forget it once the full
    // archive's takes its place.
    const RemovedAtEnd removed(local), removedSignature(local + trust::kSignatureSuffix);
    switch (fetch(local, offer->file)) {
        case DeltaFetchResult::kOk:
            break;
        case DeltaFetchResult::kFailed:
            return DeltaRunEnd::kFallBack;
        case DeltaFetchResult::kUnverified:
            return DeltaRunEnd::kUnverified;
    }
    // Without a key this is what protects the patch from a damaged transfer.
    const std::optional<delta::FileDigest> digest = delta::DigestFile(local.c_str());
    if (!digest || digest->size != offer->size || digest->sha256 != offer->sha256)
        return DeltaRunEnd::kFallBack;
    const delta::DeltaApplyOutcome outcome =
        delta::ApplyDeltaArchive(local.c_str(), localWord, serverWord, context, &stage);
    return outcome.ok() ? DeltaRunEnd::kApplied : DeltaRunEnd::kFallBack;
}

}  // namespace quen
