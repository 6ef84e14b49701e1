#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "download_source.h"
#include "ftp_control.h"
#include "ftp_download.h"
#include "server_endpoint.h"
#include "tls/tls_stream.h"

namespace quen {

// An FTP server with the launcher's account. It connects and logs in when
// first asked for a file, and again after a failure that closed its control
// connection, so a retried download simply asks again.
// With `tls`, the whole session runs in TLS (RFC 4217): AUTH TLS before the
// login, PBSZ 0 and PROT P after it, every data connection in TLS too.
class FtpSource : public DownloadSource {
public:
    // With `tls`, every connection runs in TLS; `folder`, when not empty
    // ("/path/"), is put before every file name.
    FtpSource(ServerEndpoint endpoint, std::string user, std::string password, int timeoutMs,
              std::optional<TlsOptions> tls = std::nullopt, std::string folder = {});

    // Connects and logs in: a failed connection, a closed or silent server
    // and a 421 are transient (kConnect, kConnectionLost); a refused account
    // is not (kUserRefused, kPasswordRefused). With TLS, a server that
    // refuses AUTH TLS (kConnect) or whose certificate fails a check
    // (kServerIdentity) is not either, and the account is never sent.
    DownloadEnd Connect() override;
    DownloadEnd Open(const Request& request, RemoteFile& file, std::int64_t& offset) override;
    DownloadEnd Receive(FileWriter& sink, const Progress& progress) override;

private:
    // AUTH TLS and the handshake, right after the greeting.
    DownloadEnd StartTls(ControlConnection& control);

    ServerEndpoint endpoint_;
    std::string user_;
    std::string password_;
    int timeoutMs_;
    std::unique_ptr<TlsClient> tls_;  // set when the source runs in TLS
    std::string folder_;
    std::unique_ptr<ControlConnection> control_;
    std::unique_ptr<FtpTransfer> transfer_;
};

}  // namespace quen
