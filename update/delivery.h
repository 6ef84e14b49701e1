#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_source.h"
#include "ftp_source.h"
#include "messages.h"
#include "server_endpoint.h"
#include "settings.h"
#include "worker_context.h"

namespace quen {

// The sources of the settings, in order: `address`/`port`, then each mirror
// (mirrors that cannot be read are left out).
std::vector<std::unique_ptr<DownloadSource>> SourcesFromSettings(const Settings& settings);

// Brings files from a list of sources, trying again where a transfer broke
// off and going on with the next source when one fails for good. The
// window's status, bar and percentage follow each transfer.
class Delivery {
public:
    // Waits between attempts; the tests pass one that does not sleep.
    using Pause = std::function<void(int seconds)>;

    Delivery(std::vector<std::unique_ptr<DownloadSource>> sources, int retries,
             const WorkerContext& context, Pause pause = {});

    // Logs in on the first source that lets us in. Empty on success; else
    // the failure of the last source tried.
    std::optional<Failure> Connect();

    // Fetches `remoteName` into `localPath`. With `resumable`, a partial copy
    // (and the record of what the server said about the file) is kept after
    // a failure and continued by the next attempt or run when the server
    // still has the same file; otherwise a failed transfer leaves nothing.
    // On success the record stays until the caller drops it with the file.
    //
    // `watch`, when given, is told where each attempt starts writing (0: a
    // new file) and the whole file's size (0: unknown), and where the data on disk end after every
    // write, so that a reader can follow the file while it arrives.
    struct WriteWatch {
        std::function<void(std::int64_t offset, std::int64_t size)> started;
        std::function<void(std::int64_t end)> written;
    };
    std::optional<Failure> Fetch(const std::string& localPath, const std::string& remoteName,
                                 bool resumable, const WriteWatch* watch = nullptr);

private:
    DownloadEnd Attempt(DownloadSource& source, const std::string& localPath,
                        const std::string& remoteName, bool resumable, const WriteWatch* watch);

    std::vector<std::unique_ptr<DownloadSource>> sources_;
    std::size_t current_ = 0;
    int retries_;
    const WorkerContext& context_;
    Pause pause_;
};

}  // namespace quen
