#pragma once

#include <functional>
#include <string>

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
    kApplied,     // the installation is now the server's version
    kFallBack,    // something did not match: fetch the full archive instead
    kUnverified,  // the delta's signature failed: end the run as unverified
};

// Where the delta archive waits while it is fetched and applied: the
// launcher's own folder, beside the archive, never a game file's place.
std::string DeltaArchivePath(const std::string& file);

// When the server's version file (already fetched) offers a delta from
// `localWord`, fetches it through `fetch`, checks its size and SHA-256
// against the version file, then applies it: every installed old file is
// checked first and nothing changes unless every new file comes out right.
// The fetched archive is removed on every path.
DeltaRunEnd TryDeltaUpdate(const WorkerContext& context, const std::string& localWord,
                           const std::string& serverWord, const DeltaFetch& fetch);

}  // namespace quen
