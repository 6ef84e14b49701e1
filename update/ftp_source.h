#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "download_source.h"
#include "ftp_control.h"
#include "ftp_download.h"
#include "server_endpoint.h"

namespace quen {

// An FTP server with the launcher's account. It connects and logs in when
// first asked for a file, and again after a failure that closed its control
// connection, so a retried download simply asks again.
class FtpSource : public DownloadSource {
public:
    // `folder`, when not empty ("/path/"), is put before every file name.
    FtpSource(ServerEndpoint endpoint, std::string user, std::string password, int timeoutMs,
              std::string folder = {});

    // Connects and logs in: a failed connection, a closed or silent server
    // and a 421 are transient (kConnect, kConnectionLost); a refused account
    // is not (kUserRefused, kPasswordRefused).
    DownloadEnd Connect() override;
    DownloadEnd Open(const Request& request, RemoteFile& file, std::int64_t& offset) override;
    DownloadEnd Receive(FileWriter& sink, const Progress& progress) override;

private:
    ServerEndpoint endpoint_;
    std::string user_;
    std::string password_;
    int timeoutMs_;
    std::string folder_;
    std::unique_ptr<ControlConnection> control_;
    std::unique_ptr<FtpTransfer> transfer_;
};

}  // namespace quen
