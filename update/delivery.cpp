#include "delivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "download_progress.h"
#include "file_writer.h"
#include "http/http_source.h"
#include "resume_record.h"
#include "source_address.h"

namespace quen {
namespace {

// The size of a plain file at `path` (never through a link); 0 otherwise.
std::int64_t PartialSize(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return info.st_size;
}

// Failures of this machine, not of the server: no other source helps.
bool IsLocal(Failure failure) {
    return failure == Failure::kLocalCreate || failure == Failure::kLocalWrite ||
           failure == Failure::kDataSocket;
}

void Sleep(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

}  // namespace

namespace {

std::optional<TlsOptions> FtpTls(const Settings& settings) {
    if (!settings.tlsRequired) return std::nullopt;
    return TlsOptions{settings.caFile, settings.tlsPinSha256};
}

std::unique_ptr<DownloadSource> SourceFor(const SourceAddress& address, const Settings& settings) {
    if (address.scheme != SourceScheme::kFtp)
        return std::make_unique<HttpSource>(address.url,
                                            HttpOptions{settings.caFile, settings.replyTimeoutMs});
    // The files of an ftp:// URL with a folder are named with it (RETR
    // /path/file), so no CWD is needed and a new login starts from there too.
    return std::make_unique<FtpSource>(address.endpoint, settings.user, settings.password,
                                       settings.replyTimeoutMs, FtpTls(settings),
                                       address.path == "/" ? std::string() : address.path);
}

}  // namespace

std::vector<std::unique_ptr<DownloadSource>> SourcesFromSettings(const Settings& settings) {
    std::vector<std::unique_ptr<DownloadSource>> sources;
    // Every FTP source speaks TLS when the settings ask for it: a mirror must
    // never be the way around it.
    if (auto address = ParseSourceAddress(settings.serverAddress, settings.serverPort)) {
        sources.push_back(SourceFor(*address, settings));
    } else {
        // A plain host the endpoint reader does not take is still tried as
        // written, as it always was.
        std::string host = settings.serverAddress;
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        sources.push_back(std::make_unique<FtpSource>(ServerEndpoint{host, settings.serverPort},
                                                      settings.user, settings.password,
                                                      settings.replyTimeoutMs, FtpTls(settings)));
    }
    for (const std::string& mirror : settings.mirrors) {
        if (auto address = ParseSourceAddress(mirror, settings.serverPort))
            sources.push_back(SourceFor(*address, settings));
    }
    return sources;
}

Delivery::Delivery(std::vector<std::unique_ptr<DownloadSource>> sources, int retries,
                   const WorkerContext& context, Pause pause)
    : sources_(std::move(sources)),
      retries_(std::max(retries, 0)),
      context_(context),
      pause_(pause ? std::move(pause) : Pause(Sleep)) {}

std::optional<Failure> Delivery::Connect() {
    std::optional<Failure> last = Failure::kConnect;
    for (; current_ < sources_.size(); ++current_) {
        const DownloadEnd failed = sources_[current_]->Connect();
        if (!failed) return std::nullopt;
        last = failed->failure;
    }
    // None let us in: start from the first again if the caller asks anew.
    current_ = 0;
    return last;
}

std::optional<Failure> Delivery::Fetch(const std::string& localPath, const std::string& remoteName,
                                       bool resumable, const WriteWatch* watch) {
    DownloadEnd last;
    for (; current_ < sources_.size(); ++current_) {
        for (int attempt = 0;; ++attempt) {
            last = Attempt(*sources_[current_], localPath, remoteName, resumable, watch);
            if (!last) {
                ReportIdle(context_);
                return std::nullopt;
            }
            if (IsLocal(last->failure)) {
                ReportIdle(context_);
                if (!resumable) ::unlink(localPath.c_str());
                return last->failure;
            }
            // A refused login, a missing file: this server will say the same
            // again.
            if (!last->transient || attempt >= retries_) break;
            const int seconds = 1 << std::min(attempt, 6);
            context_.statusLabel.setText(RetryStatusText(attempt + 1, retries_, seconds));
            ReportIdle(context_);
            pause_(seconds);
        }
    }
    current_ = sources_.empty() ? 0 : sources_.size() - 1;
    ReportIdle(context_);
    if (!resumable) ::unlink(localPath.c_str());
    return last ? last->failure : Failure::kConnect;
}

DownloadEnd Delivery::Attempt(DownloadSource& source, const std::string& localPath,
                              const std::string& remoteName, bool resumable,
                              const WriteWatch* watch) {
    const std::optional<ResumeRecord> record =
        resumable ? LoadResumeRecord(localPath) : std::nullopt;
    const std::int64_t partial = resumable ? PartialSize(localPath) : 0;
    DownloadSource::Request request{remoteName, resumable, [&](const RemoteFile& file) {
                                        // Only the same file, as far as the
                                        // server lets us tell, is continued.
                                        if (!record || partial <= 0 || file.size <= 0 ||
                                            partial >= file.size || record->size != file.size ||
                                            record->modified != file.modified)
                                            return std::int64_t{0};
                                        return partial;
                                    }};
    RemoteFile file;
    std::int64_t offset = 0;
    if (DownloadEnd failed = source.Open(request, file, offset)) return failed;

    // A reader that follows the file learns of the new attempt before the
    // file is cut or made anew under it.
    if (watch) watch->started(offset, file.size);
    FileWriter sink;
    if (offset > 0 ? !sink.OpenAt(localPath, offset) : !sink.Open(localPath))
        return DownloadError{Failure::kLocalCreate, false};
    if (watch) sink.Watch(watch->written, offset);
    if (resumable && offset == 0) {
        // The record goes with the fresh file before any byte of it: a
        // partial file without a record is never continued.
        ::unlink(ResumeRecordPath(localPath).c_str());
        if (file.size > 0) SaveResumeRecord(localPath, {file.size, file.modified});
    }
    DownloadProgress progress(context_, remoteName, file.size, offset);
    return source.Receive(sink, [&](std::int64_t received) { progress.Update(offset + received); });
}

}  // namespace quen
