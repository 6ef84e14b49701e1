#pragma once

#include <functional>
#include <string>

#include "patch_stage.h"
#include "worker_context.h"

namespace quen {

// How a fetch of the delta archive (and, with a key, its signature) went.
enum class DeltaFetchResult {
    kOk,
    kFailed,      // not fetched: the full archive is fetched instead
    kUnverified,  // fetched, but its signature does not hold: the run stops
};

// Fetches remote `remoteName` into `localPath`, verifying it when a key is
// set: the worker's own download path, so that the delta travels exactly as
// the archive would.
using DeltaFetch =
    std::function<DeltaFetchResult(const std::string& localPath, const std::string& remoteName)>;

enum class DeltaRunEnd {
    kNotOffered,  // the server's version file lists no delta from our word
    kApplied,     // every file of the server's version is staged
    kFallBack,    // something did not match: fetch the full archive instead
    kUnverified,  // the delta's signature failed: end the run as unverified
};

// When the server's version file (already fetched) offers a delta from
// `localWord`, fetches it through `fetch`, checks its size and SHA-256
// against the version file (it waits in the launcher's own folder, never in
// a game file's place), then stages its files in `stage`: every
// installed old file and every new one is checked, and kApplied means all
// are staged for the caller's commit, which puts them in place with the
// version file exactly as a full patch's. On kFallBack nothing is left
// staged. The fetched archive is removed on every path.
DeltaRunEnd TryDeltaUpdate(const WorkerContext& context, const std::string& localWord,
                           const std::string& serverWord, const DeltaFetch& fetch,
                           PatchStage& stage);

}  // namespace quen
