#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "sockets.h"
#include "tls/tls_stream.h"

namespace quen {

// The most reply text kept of one reply; the rest of a longer reply is read
// and dropped.
inline constexpr std::size_t kMaxReplyText = 4096;

// Outcome of reading one reply.
enum class ReplyStatus {
    kOk,
    kClosed,     // the server closed the connection before the reply ended
    kTimedOut,   // the reply did not end within the reply time-out
    kError,      // the connection failed
    kMalformed,  // the reply holds a NUL byte
};

// The control connection of one update check: the stream (plain, or TLS
// after AUTH TLS), the bytes that arrived after the last reply, and the time
// allowed for each reply.
class ControlConnection {
public:
    ControlConnection(Socket socket, int replyTimeoutMs)
        : stream_(std::make_unique<PlainStream>(std::move(socket))),
          replyTimeoutMs_(replyTimeoutMs) {}

    // Reads one whole reply (RFC 959: a "ddd-" reply runs to its "ddd " line).
    // Lines end at LF; CR is dropped. `text` receives at most kMaxReplyText
    // bytes of it; bytes after the reply stay for the next call.
    ReplyStatus ReadReply(std::string& text);

    // Sends `command` whole, within the reply time-out.
    IoResult Send(std::string_view command);

    // Wraps the connection in TLS after the server's 234 to AUTH TLS.
    // Bytes that came after that reply were sent in clear before the
    // handshake, where anyone on the way could have put them: they fail the
    // start (kFailed) rather than being taken as replies.
    TlsOutcome StartTls(TlsClient& client, const std::string& serverName);

    const Socket& socket() const { return stream_->socket(); }
    // The TLS session when the connection runs in TLS; data connections
    // resume it.
    const TlsStream* tls() const { return tls_; }
    int replyTimeoutMs() const { return replyTimeoutMs_; }
    // True when bytes of a further reply have already arrived.
    bool HasBufferedReply() const { return !pending_.empty(); }
    void Close() { stream_->Close(); }

private:
    std::unique_ptr<ByteStream> stream_;
    TlsStream* tls_ = nullptr;  // stream_ when it is TLS
    int replyTimeoutMs_;
    std::string pending_;
};

// The leading number of a reply text as "%d" reads it: white space skipped,
// an optional sign, the digits. 0 when the text does not begin with a number.
int ParseReplyCode(std::string_view text);

// Sends one command and reads its reply. Returns 0 when the command was sent
// and a reply received, -1 otherwise. `replyText` and `replyLength`, when
// given, receive the (possibly cut) text of the reply and its length.
int SendCommand(ControlConnection& control, std::string_view command,
                std::string* replyText = nullptr, std::size_t* replyLength = nullptr);

// Sends one command and returns the code of its reply: -1 when the exchange
// failed, 0 when the reply does not begin with a number.
int GetReplyCode(ControlConnection& control, std::string_view command);

}  // namespace quen
