#include "delta_update.h"

#include <cstdio>
#include <optional>

#include "delta_apply.h"
#include "delta_offer.h"
#include "launcher_files.h"
#include "launcher_folder.h"
#include "minisign_format.h"

namespace quen {
namespace {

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

DeltaRunEnd TryDeltaUpdate(const WorkerContext& context, const std::string& localWord,
                           const std::string& serverWord, const DeltaFetch& fetch,
                           PatchStage& stage) {
    const std::optional<DeltaOffer> offer = FindDeltaOffer(kServerVersionFile, localWord);
    if (!offer) return DeltaRunEnd::kNotOffered;
    // The launcher's folder, where the delta arrives; without it the full
    // archive is fetched as before.
    if (!EnsureLauncherFolder()) return DeltaRunEnd::kFallBack;
    const std::string local = LauncherPath(offer->file);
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
