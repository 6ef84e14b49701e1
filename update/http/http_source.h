#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "download_source.h"

namespace quen {

// What an HTTP(S) source needs besides its URL.
struct HttpOptions {
    std::string caFile;     // PEM bundle to verify servers with; empty: the system's store
    int timeoutMs = 30000;  // to connect, and the longest a transfer may stay silent
};

// A web server or CDN that serves the update files under one URL folder
// ("https://host/path/"), through libcurl. TLS is always verified; redirects
// are followed a few times but never from https to http; the proxy settings
// of the environment apply. A partial copy is continued with a Range request
// that names the copy's validator (If-Range), so a changed file comes whole.
class HttpSource : public DownloadSource {
public:
    HttpSource(std::string baseUrl, HttpOptions options);
    ~HttpSource() override;
    HttpSource(const HttpSource&) = delete;
    HttpSource& operator=(const HttpSource&) = delete;

    // Nothing to log into: the first request connects.
    DownloadEnd Connect() override;
    // Asks for the file and waits for the head of the reply: a missing file
    // or a refused connection is known here, before any byte is stored.
    DownloadEnd Open(const Request& request, RemoteFile& file, std::int64_t& offset) override;
    DownloadEnd Receive(FileWriter& sink, const Progress& progress) override;

private:
    struct Transfer;
    std::string baseUrl_;
    HttpOptions options_;
    std::unique_ptr<Transfer> transfer_;
};

}  // namespace quen
