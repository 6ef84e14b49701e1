#include "ftp_download.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "file_writer.h"
#include "messages.h"
#include "sockets.h"

namespace quen {
namespace {

// Largest chunk taken from the data connection at once.
constexpr std::size_t kChunkSize = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

std::int32_t ClampToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX));
}

struct Progress {
    const WorkerContext& context;
    std::int32_t sizeKb;
    std::int32_t lastPosition = 0;
    std::int64_t lastPercent = -1;

    void Update(std::int64_t received) {
        const std::int32_t position = ClampToInt32(received / 1024);
        if (position != lastPosition) {
            context.progressBar.setPos(position);
            lastPosition = position;
        }
        const std::int64_t percent =
            position == 0 || sizeKb == 0 ? 0 : std::int64_t(position) * 100 / sizeKb;
        if (percent != lastPercent) {
            char text[128];
            std::snprintf(text, sizeof text, "完成%%%lld", static_cast<long long>(percent));
            context.percentLabel.setText(text);
            lastPercent = percent;
        }
    }
};

// One download; on failure returns the reason, after which the caller shows
// it. The local file, once created, is removed on every failure.
std::optional<Failure> Download(const char* localPath, const char* remoteName,
                                const WorkerContext& context, ControlConnection& control) {
    std::string reply;
    if (SendCommand(control, "PASV \r\n", &reply) != 0) return Failure::kPassiveExchange;
    const std::optional<PassiveAddress> passive = ParsePassiveReply(reply);
    if (!passive) return Failure::kPassiveExchange;

    // The host in the reply is only checked, never used: the data connection
    // goes where the control connection goes, so a server cannot send us to
    // another host, and a server behind NAT still works.
    std::optional<sockaddr_in> address = PeerAddress(control.socket());
    if (!address) return Failure::kDataConnect;
    address->sin_port = htons(passive->port);
    Connection data = ConnectTcp(*address, control.replyTimeoutMs());
    if (!data.socketCreated) return Failure::kDataSocket;
    if (data.result != IoResult::kOk) return Failure::kDataConnect;
    SetSendReceiveTimeouts(data.socket, kDataTimeoutMs);

    // Binary mode first: several servers refuse SIZE in ASCII mode.
    if (GetReplyCode(control, "TYPE I\r\n") != 200) return Failure::kTypeRefused;

    const std::string name(remoteName);
    if (SendCommand(control, "SIZE " + name + "\r\n", &reply) != 0) return Failure::kSizeExchange;
    const std::int64_t size = ParseSizeReply(reply);

    if (SendCommand(control, "RETR " + name + "\r\n", &reply) != 0)
        return Failure::kRetrieveRefused;
    const int retrieveCode = ParseReplyCode(reply);
    if (retrieveCode < 1 || retrieveCode > 299) return Failure::kRetrieveRefused;
    // A server may answer RETR with its completion reply at once; then no
    // further reply is coming.
    const bool endReplyArrived = retrieveCode >= 200;

    FileWriter file;
    if (!file.Open(localPath)) return Failure::kLocalCreate;
    struct RemoveUnlessKept {
        const char* path;
        bool keep = false;
        ~RemoveUnlessKept() {
            if (!keep) ::unlink(path);
        }
    } partial{localPath};

    const std::int32_t sizeKb = ClampToInt32(size / 1024);
    context.progressBar.setRange32(0, sizeKb);
    char status[128];
    std::snprintf(status, sizeof status, "下更%s 大小:%dKB", remoteName, sizeKb);
    context.progressBar.setPos(0);
    context.statusLabel.setText(status);

    Progress progress{context, sizeKb};
    std::int64_t received = 0;
    for (;;) {
        const std::span<char> space = file.Space(kChunkSize);
        if (space.empty()) break;  // the file cannot take more
        const ssize_t got = ::recv(data.socket.fd(), space.data(), space.size(), 0);
        if (got <= 0) {
            // End of data, a broken connection, or no data for kDataTimeoutMs:
            // the checks below tell a whole file from a cut one.
            if (got < 0 && errno == EINTR) continue;
            break;
        }
        file.Commit(static_cast<std::size_t>(got));
        received += got;
        progress.Update(received);
    }
    const bool stored = file.Close();
    // Closing our end first lets a server that still sends notice at once and
    // answer on the control connection instead of waiting for its own time-out.
    data.socket.Close();

    bool confirmed = endReplyArrived;
    if (!endReplyArrived) {
        const bool replied = control.ReadReply(reply) == ReplyStatus::kOk;
        const int code = replied ? ParseReplyCode(reply) : -1;
        confirmed = code >= 200 && code <= 299;
    }

    if (!stored) return Failure::kLocalWrite;
    if (size > 0 && received < size) return Failure::kShortTransfer;
    if (!confirmed) return Failure::kTransferNotConfirmed;
    partial.keep = true;
    return std::nullopt;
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

int DownloadFile(const char* localPath, const char* remoteName, const WorkerContext& context,
                 ControlConnection& control) {
    const std::optional<Failure> failure = Download(localPath, remoteName, context, control);
    if (!failure) return 1;
    context.windowHandle.messageBox(MessageText(*failure), MessageTitle(*failure));
    return 0;
}

}  // namespace quen
