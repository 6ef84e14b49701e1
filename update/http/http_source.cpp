#include "http_source.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace quen {
namespace {

// The server's version file: its absence has a message of its own.
constexpr std::string_view kVersionFileName = "QuenVerInfo.ver";
// Enough for a CDN that sends a client on to its edge, and then to a
// regional copy; a loop ends quickly.
constexpr long kMaxRedirects = 5;
constexpr long kReceiveBuffer = 128 * 1024;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

DownloadEnd Transient(Failure failure) { return DownloadError{failure, true}; }
DownloadEnd Final(Failure failure) { return DownloadError{failure, false}; }

}  // namespace

// One request on the source's handle. The handle lives as long as the
// source, so a connection (and its TLS session) serves every file of a run.
struct HttpSource::Transfer {
    std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
    std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    bool attached = false;  // the handle is in `multi`

    // The head of the last reply (of the last hop of a redirect).
    std::string etag;
    std::string lastModified;
    std::string contentRange;

    // While Open waits for the head of the reply, the first body bytes pause
    // the transfer; Receive takes them from there.
    bool receiving = false;
    bool bodyStarted = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    FileWriter* sink = nullptr;
    const Progress* progress = nullptr;
    std::int64_t received = 0;
    bool writeFailed = false;

    ~Transfer() { Detach(); }

    void Detach() {
        if (attached) curl_multi_remove_handle(multi.get(), easy.get());
        attached = false;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new reply (after a redirect, or a 100 Continue): forget the last.
            transfer.etag.clear();
            transfer.lastModified.clear();
            transfer.contentRange.clear();
            return size * count;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return size * count;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "etag")) transfer.etag = value;
        if (EqualsNoCase(name, "last-modified")) transfer.lastModified = value;
        if (EqualsNoCase(name, "content-range")) transfer.contentRange = value;
        return size * count;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t total = size * count;
        if (!transfer.receiving) {
            transfer.bodyStarted = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        std::size_t left = total;
        while (left > 0) {
            const std::span<char> space = transfer.sink->Space(left);
            if (space.empty()) {
                transfer.writeFailed = true;
                return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
            }
            std::memcpy(space.data(), data + (total - left), space.size());
            transfer.sink->Commit(space.size());
            left -= space.size();
        }
        transfer.received += static_cast<std::int64_t>(total);
        if (*transfer.progress) (*transfer.progress)(transfer.received);
        return total;
    }

    // Puts the handle, set up, on the multi handle for a new request.
    bool Start() {
        receiving = false;
        bodyStarted = false;
        done = false;
        result = CURLE_OK;
        received = 0;
        writeFailed = false;
        attached = curl_multi_add_handle(multi.get(), easy.get()) == CURLM_OK;
        return attached;
    }

    // Runs the transfer until the body begins (Open) or it ends (Receive).
    void Drive() {
        while (!done && !(bodyStarted && !receiving)) {
            int running = 0;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
                done = true;
                result = CURLE_RECV_ERROR;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (done || (bodyStarted && !receiving)) break;
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        }
    }

    // Every request of a source is set up alike; `url` is the file's.
    void Setup(const std::string& url, const HttpOptions& options, bool https) {
        CURL* handle = easy.get();
        curl_easy_reset(handle);
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // the worker is one thread of many
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
        // A source reached over TLS is never continued in the clear: a redirect
        // to http:// fails instead.
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.caFile.empty())
            curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
        const long timeoutMs = std::max(options.timeoutMs, 1000);
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
        // A transfer that moves no byte for the time-out has stalled.
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, (timeoutMs + 999) / 1000);
        // Status codes of 400 and above end the transfer without storing the
        // error page.
        curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "QuenAutoPatch");
        // Fewer, larger pieces per callback: each is copied once into the
        // file writer's buffer.
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    }

    long Status() const {
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    std::int64_t ContentLength() const {
        curl_off_t length = -1;
        curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return length;
    }

    // The validator that identifies this copy of the file: the entity tag
    // when the server gives one, else its modification time.
    std::string Validator() const { return !etag.empty() ? etag : lastModified; }
};

HttpSource::HttpSource(std::string baseUrl, HttpOptions options)
    : baseUrl_(std::move(baseUrl)), options_(std::move(options)) {
    GlobalInit();
    transfer_ = std::make_unique<Transfer>();
}

HttpSource::~HttpSource() = default;

DownloadEnd HttpSource::Connect() { return std::nullopt; }

namespace {

// What a failed request means for the update.
DownloadEnd FailureOf(CURLcode result, long status, bool versionFile, bool bodyStarted) {
    switch (result) {
        case CURLE_HTTP_RETURNED_ERROR:
            if (status == 404 || status == 410)
                return Final(versionFile ? Failure::kVersionFileMissing
                                         : Failure::kRemoteFileMissing);
            if (status == 401 || status == 403 || status == 407)
                return Final(Failure::kAccessDenied);
            // Busy, rate-limited or failing for now: another try may pass.
            return DownloadError{Failure::kServerStatus,
                                 status >= 500 || status == 408 || status == 429 || status == 416};
        case CURLE_PEER_FAILED_VERIFICATION:
            // The same words as over FTPS: the player learns that the server
            // is not who it claims to be, not that it is down.
            return Final(Failure::kServerIdentity);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
            return Final(Failure::kServerNotTrusted);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
            return Final(Failure::kRedirectRefused);
        case CURLE_WRITE_ERROR:
            return Final(Failure::kLocalWrite);
        case CURLE_OPERATION_TIMEDOUT:
            return Transient(bodyStarted ? Failure::kDataTimedOut : Failure::kConnect);
        default:
            return Transient(bodyStarted ? Failure::kShortTransfer : Failure::kConnect);
    }
}

// The first byte position of a "Content-Range: bytes N-M/T" value; -1 when
// it names none.
std::int64_t RangeStart(std::string_view value) {
    if (!value.starts_with("bytes ")) return -1;
    value.remove_prefix(6);
    std::int64_t start = -1;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
    if (error != std::errc() || end == value.data() + value.size() || *end != '-') return -1;
    return start;
}

}  // namespace

DownloadEnd HttpSource::Open(const Request& request, RemoteFile& file, std::int64_t& offset) {
    Transfer& t = *transfer_;
    t.Detach();
    t.headers.reset();
    file = {};
    offset = 0;
    const std::string url = baseUrl_ + std::string(request.name);
    const bool https = baseUrl_.starts_with("https:");
    const bool versionFile = request.name == kVersionFileName;

    std::int64_t wanted = 0;
    std::string validator;
    if (request.wantModified) {
        // Whether a partial copy can be continued depends on the file the
        // server has now: a HEAD request says so before any byte moves.
        // It runs on the same multi handle as the GET, so both share one
        // connection.
        t.Setup(url, options_, https);
        curl_easy_setopt(t.easy.get(), CURLOPT_NOBODY, 1L);
        if (!t.Start()) return Transient(Failure::kConnect);
        t.Drive();
        t.Detach();
        if (t.result != CURLE_OK) return FailureOf(t.result, t.Status(), versionFile, false);
        file.size = std::max<std::int64_t>(t.ContentLength(), 0);
        validator = t.Validator();
        file.modified = validator;
        wanted = request.chooseOffset ? request.chooseOffset(file) : 0;
    }

    t.Setup(url, options_, https);
    if (wanted > 0) {
        const std::string range = std::to_string(wanted) + "-";
        curl_easy_setopt(t.easy.get(), CURLOPT_RANGE, range.c_str());
        // If the file changed since the HEAD, the server sends it whole (200).
        if (!validator.empty()) {
            t.headers.reset(curl_slist_append(nullptr, ("If-Range: " + validator).c_str()));
            curl_easy_setopt(t.easy.get(), CURLOPT_HTTPHEADER, t.headers.get());
        }
    }
    if (!t.Start()) return Transient(Failure::kConnect);
    t.Drive();
    if (t.done && t.result != CURLE_OK) {
        DownloadEnd failed = FailureOf(t.result, t.Status(), versionFile, false);
        t.Detach();
        return failed;
    }

    const long status = t.Status();
    const std::int64_t length = t.ContentLength();
    if (status == 206 && wanted > 0) {
        if (RangeStart(t.contentRange) != wanted) {
            t.Detach();
            return Transient(Failure::kServerStatus);
        }
        offset = wanted;
        if (length >= 0) file.size = wanted + length;
    } else if (status == 200) {
        // The whole file: from the beginning, with what this reply says of it.
        file.size = std::max<std::int64_t>(length, 0);
        file.modified = t.Validator();
    } else {
        t.Detach();
        return DownloadError{Failure::kServerStatus, false};
    }
    return std::nullopt;
}

DownloadEnd HttpSource::Receive(FileWriter& sink, const Progress& progress) {
    Transfer& t = *transfer_;
    if (!t.attached) {
        sink.Close();
        return Transient(Failure::kConnectionLost);
    }
    const std::int64_t expected = t.ContentLength();
    t.sink = &sink;
    t.progress = &progress;
    t.receiving = true;
    // The bytes that paused the transfer in Open come first.
    if (!t.done) curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
    t.Drive();
    const bool stored = sink.Close() && !t.writeFailed;
    const CURLcode result = t.result;
    const long status = t.Status();
    t.Detach();
    t.sink = nullptr;
    t.progress = nullptr;
    if (!stored) return Final(Failure::kLocalWrite);
    if (result != CURLE_OK) return FailureOf(result, status, false, true);
    // A body that ends early without the connection saying so.
    if (expected >= 0 && t.received != expected) return Transient(Failure::kShortTransfer);
    return std::nullopt;
}

}  // namespace quen
