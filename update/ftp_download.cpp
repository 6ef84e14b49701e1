#include "ftp_download.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include "download_progress.h"
#include "file_writer.h"
#include "messages.h"

namespace quen {
namespace {

// Largest piece taken from the data connection at once: a whole free stretch
// of the write buffer, so the data go from the socket straight to where the
// file's write takes them.
constexpr std::size_t kPieceSize = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsTransientCode(int code) { return code >= 400 && code <= 499; }

DownloadError Transient(Failure failure) { return {failure, true}; }
DownloadError Final(Failure failure) { return {failure, false}; }

// Reads "n,n,n,n,n,n" (blanks allowed around each number) at `text`.
std::optional<std::array<long, 6>> ReadSixNumbers(std::string_view text) {
    std::array<long, 6> numbers{};
    std::size_t i = 0;
    for (int n = 0; n < 6; ++n) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
        long value = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            value = std::min(value * 10 + (text[i] - '0'), 100000L);
        }
        numbers[n] = value;
        while (i < text.size() && text[i] == ' ') ++i;
        if (n < 5) {
            if (i >= text.size() || text[i] != ',') return std::nullopt;
            ++i;
        }
    }
    return numbers;
}

}  // namespace

std::optional<PassiveAddress> ParsePassiveReply(std::string_view reply) {
    std::optional<std::array<long, 6>> numbers;
    if (const auto open = reply.find('('); open != std::string_view::npos) {
        numbers = ReadSixNumbers(reply.substr(open + 1));
    }
    if (!numbers) {
        // No parentheses: the first run of six numbers after the code.
        std::size_t i = 0;
        while (i < reply.size() && reply[i] == ' ') ++i;
        while (i < reply.size() && IsDigit(reply[i])) ++i;
        for (; i < reply.size() && !numbers; ++i) {
            if (IsDigit(reply[i]) && (i == 0 || !IsDigit(reply[i - 1])))
                numbers = ReadSixNumbers(reply.substr(i));
        }
    }
    if (!numbers) return std::nullopt;
    for (const long n : *numbers)
        if (n < 0 || n > 255) return std::nullopt;
    const long port = (*numbers)[4] * 256 + (*numbers)[5];
    if (port < 1 || port > 65535) return std::nullopt;
    PassiveAddress address{};
    for (int i = 0; i < 4; ++i) address.host[i] = static_cast<std::uint8_t>((*numbers)[i]);
    address.port = static_cast<std::uint16_t>(port);
    return address;
}

std::int64_t ParseSizeReply(std::string_view reply) {
    if (ParseReplyCode(reply) != 213) return 0;
    // The second blank-separated word.
    std::size_t i = 0;
    while (i < reply.size() && reply[i] == ' ') ++i;
    while (i < reply.size() && reply[i] != ' ') ++i;
    while (i < reply.size() && reply[i] == ' ') ++i;
    std::int64_t size = 0;
    for (; i < reply.size() && IsDigit(reply[i]); ++i) {
        if (size > (INT64_MAX - 9) / 10) return 0;  // no file is that large
        size = size * 10 + (reply[i] - '0');
    }
    return size;
}

std::optional<std::uint16_t> ParseExtendedPassiveReply(std::string_view reply) {
    if (ParseReplyCode(reply) != 229) return std::nullopt;
    const auto open = reply.find('(');
    if (open == std::string_view::npos || reply.size() < open + 6) return std::nullopt;
    const char delimiter = reply[open + 1];
    if (delimiter < 33 || delimiter > 126 || IsDigit(delimiter)) return std::nullopt;
    if (reply[open + 2] != delimiter || reply[open + 3] != delimiter) return std::nullopt;
    std::size_t i = open + 4;
    long port = 0;
    const std::size_t digits = i;
    for (; i < reply.size() && IsDigit(reply[i]); ++i)
        port = std::min(port * 10 + (reply[i] - '0'), 100000L);
    if (i == digits || i + 1 >= reply.size() || reply[i] != delimiter || reply[i + 1] != ')')
        return std::nullopt;
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

std::string ParseModifiedReply(std::string_view reply) {
    if (ParseReplyCode(reply) != 213 || reply.size() < 4) return {};
    std::size_t i = 3;
    while (i < reply.size() && reply[i] == ' ') ++i;
    std::size_t end = i;
    while (end < reply.size() && (IsDigit(reply[end]) || reply[end] == '.')) ++end;
    // At least the fourteen digits of a time; a fraction may follow.
    if (end - i < 14) return {};
    return std::string(reply.substr(i, end - i));
}

int FtpTransfer::Exchange(std::string_view command, std::string& text) {
    if (SendCommand(control_, command, &text) != 0) {
        // A reply that is late may still come and would be taken for the
        // reply to the next command: the connection cannot be trusted again.
        control_.Close();
        return -1;
    }
    const int code = ParseReplyCode(text);
    if (code == 421) control_.Close();  // the server is closing it (RFC 959)
    return code;
}

DownloadEnd FtpTransfer::Connect() {
    if (!control_.socket().valid()) return Transient(Failure::kConnectionLost);
    return std::nullopt;
}

DownloadEnd FtpTransfer::OpenDataConnection() {
    const std::optional<SocketAddress> peer = PeerAddress(control_.socket());
    if (!peer) return Transient(Failure::kConnectionLost);

    std::string reply;
    std::optional<std::uint16_t> port;
    if (peer->family() == AF_INET6) {
        // PASV cannot name an IPv6 address; EPSV names only the port.
        const int code = Exchange("EPSV\r\n", reply);
        if (code == -1 || code == 421) return Transient(Failure::kConnectionLost);
        port = ParseExtendedPassiveReply(reply);
        if (!port) return DownloadError{Failure::kPassiveExchange, IsTransientCode(code)};
    } else {
        const int code = Exchange("PASV \r\n", reply);
        if (code == -1 || code == 421) return Transient(Failure::kConnectionLost);
        // The host in the reply is only checked, never used: the data
        // connection goes where the control connection goes, so a server
        // cannot send us to another host, and a server behind NAT still works.
        if (const std::optional<PassiveAddress> passive = ParsePassiveReply(reply)) {
            port = passive->port;
        } else if (code >= 500 && code <= 599) {
            // A server that refuses PASV may still offer EPSV (RFC 2428).
            const int extended = Exchange("EPSV\r\n", reply);
            if (extended == -1 || extended == 421) return Transient(Failure::kConnectionLost);
            port = ParseExtendedPassiveReply(reply);
        }
        if (!port) return DownloadError{Failure::kPassiveExchange, IsTransientCode(code)};
    }

    SocketAddress address = *peer;
    address.setPort(*port);
    Connection data = ConnectTcp(address, control_.replyTimeoutMs());
    if (!data.socketCreated) return Final(Failure::kDataSocket);
    if (data.result != IoResult::kOk) return Transient(Failure::kDataConnect);
    data_ = std::make_unique<PlainStream>(std::move(data.socket));
    return std::nullopt;
}

DownloadEnd FtpTransfer::SecureDataConnection() {
    const TlsStream* control = control_.tls();
    if (!control) return std::nullopt;
    auto* plain = dynamic_cast<PlainStream*>(data_.get());
    if (!plain) return Transient(Failure::kDataConnect);
    TlsStart start = StartTls(control->client(), plain->Release(), control->serverName(),
                              control->session(), control_.replyTimeoutMs());
    data_.reset();
    if (!start.stream) {
        // The server waits for a data connection that will not come, and its
        // reply to RETR may come any time: the control connection is out of
        // step.
        control_.Close();
        if (start.outcome == TlsOutcome::kIdentity) return Final(Failure::kServerIdentity);
        return Transient(Failure::kDataConnect);
    }
    data_ = std::move(start.stream);
    return std::nullopt;
}

DownloadEnd FtpTransfer::Open(const Request& request, RemoteFile& file, std::int64_t& offset) {
    data_.reset();
    endReplyArrived_ = false;
    expected_ = 0;
    offset = 0;
    file = {};
    if (auto failed = Connect()) return failed;
    if (auto failed = OpenDataConnection()) return failed;

    const std::string name(request.name);
    std::string reply;
    // Binary mode first: several servers refuse SIZE in ASCII mode.
    int code = Exchange("TYPE I\r\n", reply);
    if (code != 200)
        return DownloadError{Failure::kTypeRefused, code == -1 || IsTransientCode(code)};

    if (Exchange("SIZE " + name + "\r\n", reply) == -1) return Transient(Failure::kSizeExchange);
    file.size = ParseSizeReply(reply);
    if (request.wantModified) {
        if (Exchange("MDTM " + name + "\r\n", reply) == -1)
            return Transient(Failure::kSizeExchange);
        file.modified = ParseModifiedReply(reply);
    }

    const std::int64_t wanted = request.chooseOffset ? request.chooseOffset(file) : 0;
    if (wanted > 0) {
        code = Exchange("REST " + std::to_string(wanted) + "\r\n", reply);
        if (code == -1 || code == 421) return Transient(Failure::kRetrieveRefused);
        // Any other answer than 350: the server sends the whole file.
        if (code == 350) offset = wanted;
    }

    code = Exchange("RETR " + name + "\r\n", reply);
    if (code < 1 || code > 299)
        return DownloadError{Failure::kRetrieveRefused, code == -1 || IsTransientCode(code)};
    // A server may answer RETR with its completion reply at once; then no
    // further reply is coming.
    endReplyArrived_ = code >= 200;
    expected_ = file.size > offset ? file.size - offset : 0;
    // The data handshake starts only now: some servers (pyftpdlib) drop a
    // data connection whose handshake begins before their reply to RETR.
    return SecureDataConnection();
}

DownloadEnd FtpTransfer::Receive(FileWriter& sink, const Progress& progress) {
    std::int64_t received = 0;
    bool timedOut = false;
    bool reset = false;
    for (;;) {
        const std::span<char> space = sink.Space(kPieceSize);
        if (space.empty()) break;  // the file cannot take more
        // A player's line may pause for seconds; the data wait as long as a
        // reply.
        std::size_t got = 0;
        const IoResult result =
            data_ ? data_->Receive(space.data(), space.size(), control_.replyTimeoutMs(), got)
                  : IoResult::kError;
        if (result == IoResult::kOk) {
            sink.Commit(got);
            received += static_cast<std::int64_t>(got);
            if (progress) progress(received);
            continue;
        }
        timedOut = result == IoResult::kTimedOut;
        reset = result == IoResult::kError;
        break;
    }
    const bool stored = sink.Close();
    // Closing our end first lets a server that still sends notice at once and
    // answer on the control connection instead of waiting for its own time-out.
    data_.reset();

    if (timedOut) {
        // The server may still be sending, and its reply may come any time:
        // the control connection is out of step.
        control_.Close();
        return stored ? Transient(Failure::kDataTimedOut) : Final(Failure::kLocalWrite);
    }
    int code = endReplyArrived_ ? 226 : -1;
    if (!endReplyArrived_) {
        std::string reply;
        if (control_.ReadReply(reply) == ReplyStatus::kOk) {
            code = ParseReplyCode(reply);
            if (code == 421) control_.Close();
        } else {
            control_.Close();
        }
    }

    if (!stored) return Final(Failure::kLocalWrite);
    if ((expected_ > 0 && received < expected_) || reset) return Transient(Failure::kShortTransfer);
    if (code < 200 || code > 299)
        return DownloadError{Failure::kTransferNotConfirmed, code == -1 || IsTransientCode(code)};
    return std::nullopt;
}

int DownloadFile(const char* localPath, const char* remoteName, const WorkerContext& context,
                 ControlConnection& control) {
    FtpTransfer transfer(control);
    RemoteFile file;
    std::int64_t offset = 0;
    DownloadEnd end = transfer.Open({remoteName, false, {}}, file, offset);
    if (!end) {
        FileWriter sink;
        if (!sink.Open(localPath)) {
            end = Final(Failure::kLocalCreate);
        } else {
            DownloadProgress progress(context, remoteName, file.size, 0);
            end = transfer.Receive(sink, [&](std::int64_t done) { progress.Update(done); });
            if (end) ::unlink(localPath);
        }
    }
    if (!end) return 1;
    context.windowHandle.messageBox(MessageText(end->failure), MessageTitle(end->failure));
    return 0;
}

}  // namespace quen
