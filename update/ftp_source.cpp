#include "ftp_source.h"

#include <utility>

#include "sockets.h"

namespace quen {

FtpSource::FtpSource(ServerEndpoint endpoint, std::string user, std::string password, int timeoutMs,
                     std::optional<TlsOptions> tls, std::string folder)
    : endpoint_(std::move(endpoint)),
      user_(std::move(user)),
      password_(std::move(password)),
      timeoutMs_(timeoutMs),
      tls_(tls ? std::make_unique<TlsClient>(std::move(*tls)) : nullptr),
      folder_(std::move(folder)) {}

DownloadEnd FtpSource::Connect() {
    if (control_ && control_->socket().valid()) return std::nullopt;
    transfer_.reset();
    control_.reset();

    Connection connection = ConnectTcp(endpoint_.host, endpoint_.port, timeoutMs_);
    if (connection.result != IoResult::kOk) return DownloadError{Failure::kConnect, true};
    auto control = std::make_unique<ControlConnection>(std::move(connection.socket), timeoutMs_);

    // The greeting is read whole but not examined: a server that turns us
    // away fails the USER exchange next.
    std::string greeting;
    control->ReadReply(greeting);

    if (tls_) {
        if (auto failed = StartTls(*control)) return failed;
    }

    // No reply at all, or 421, means the server is not there for us; any
    // other reply is the server's answer about the account.
    int code = GetReplyCode(*control, "USER " + user_ + "\r\n");
    if (code == -1 || code == 421) return DownloadError{Failure::kConnectionLost, true};
    if (code != 331) return DownloadError{Failure::kUserRefused, false};
    code = GetReplyCode(*control, "PASS " + password_ + "\r\n");
    if (code == -1 || code == 421) return DownloadError{Failure::kConnectionLost, true};
    if (code != 230) return DownloadError{Failure::kPasswordRefused, false};

    if (tls_) {
        // Data connections in TLS too (RFC 4217: PBSZ 0 must come first).
        for (const char* command : {"PBSZ 0\r\n", "PROT P\r\n"}) {
            code = GetReplyCode(*control, command);
            if (code == -1 || code == 421) return DownloadError{Failure::kConnectionLost, true};
            if (code != 200) return DownloadError{Failure::kConnect, false};
        }
    }

    control_ = std::move(control);
    transfer_ = std::make_unique<FtpTransfer>(*control_);
    return std::nullopt;
}

DownloadEnd FtpSource::StartTls(ControlConnection& control) {
    const int code = GetReplyCode(control, "AUTH TLS\r\n");
    if (code == -1 || code == 421) return DownloadError{Failure::kConnectionLost, true};
    // No TLS, no login: the account never goes out in clear.
    if (code != 234) return DownloadError{Failure::kConnect, false};
    switch (control.StartTls(*tls_, endpoint_.host)) {
        case TlsOutcome::kOk:
            return std::nullopt;
        case TlsOutcome::kIdentity:
            return DownloadError{Failure::kServerIdentity, false};
        case TlsOutcome::kTimedOut:
        case TlsOutcome::kFailed:
            break;
    }
    return DownloadError{Failure::kConnectionLost, true};
}

DownloadEnd FtpSource::Open(const Request& request, RemoteFile& file, std::int64_t& offset) {
    if (auto failed = Connect()) return failed;
    if (folder_.empty()) return transfer_->Open(request, file, offset);
    const std::string name = folder_ + std::string(request.name);
    Request inFolder = request;
    inFolder.name = name;
    return transfer_->Open(inFolder, file, offset);
}

DownloadEnd FtpSource::Receive(FileWriter& sink, const Progress& progress) {
    if (!transfer_) return DownloadError{Failure::kConnectionLost, true};
    return transfer_->Receive(sink, progress);
}

}  // namespace quen
