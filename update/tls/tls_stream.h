#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "byte_stream.h"

namespace quen {

// What a TLS client checks of a server: the CA bundle it trusts, and
// optionally the one public key it accepts.
struct TlsOptions {
    std::string caFile;     // PEM bundle; empty: the system's CA store
    std::string pinSha256;  // 64 hex digits of SHA-256(DER SubjectPublicKeyInfo); empty: none
};

// Reads a pin of 64 hex digits (either case); nothing when it is not one.
std::optional<std::array<unsigned char, 32>> ParsePin(std::string_view text);

// How a TLS handshake ended.
enum class TlsOutcome {
    kOk,
    kIdentity,  // the server's certificate or public key failed a check
    kTimedOut,  // the handshake did not finish within its time
    kFailed,    // the connection broke or the peer does not speak TLS as we do
};

// The client side of TLS: the settings every connection to one server
// shares (protocol floor, trusted CAs, pin). One per source.
class TlsClient {
public:
    explicit TlsClient(TlsOptions options) : options_(std::move(options)) {}

    // Loads the trusted certificates on first use; false when they cannot be
    // loaded (no connection could then be trusted).
    bool Ready();
    SSL_CTX* context() const { return context_.get(); }
    const TlsOptions& options() const { return options_; }

private:
    struct FreeContext {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    TlsOptions options_;
    std::unique_ptr<SSL_CTX, FreeContext> context_;
};

struct TlsStart;

// One TLS session over a connected socket. Closing it sends our close-notify
// (without waiting for the server's) and closes the socket.
class TlsStream : public ByteStream {
public:
    ~TlsStream() override { Close(); }

    IoResult Send(const void* data, std::size_t size, int timeoutMs) override;
    IoResult Receive(void* buffer, std::size_t capacity, int timeoutMs,
                     std::size_t& received) override;
    const Socket& socket() const override { return socket_; }
    void Close() override;

    TlsClient& client() const { return client_; }
    // The name the server's certificate was checked against.
    const std::string& serverName() const { return serverName_; }
    // The session to offer again on this server's data connections.
    SSL_SESSION* session() const { return SSL_get0_session(ssl_.get()); }
    bool reused() const { return SSL_session_reused(ssl_.get()) == 1; }

private:
    friend TlsStart StartTls(TlsClient&, Socket, const std::string&, SSL_SESSION*, int);
    struct FreeSsl {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    TlsStream(TlsClient& client, Socket socket, std::string serverName);

    TlsClient& client_;
    Socket socket_;
    std::string serverName_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    bool open_ = false;  // the handshake finished and no close-notify was sent
};

struct TlsStart {
    std::unique_ptr<TlsStream> stream;  // set when `outcome` is kOk
    TlsOutcome outcome = TlsOutcome::kFailed;
};

// Runs the client handshake over `socket` within `timeoutMs`: the server's
// certificate must chain to the client's CAs, name `serverName` (an IP
// address is checked against the certificate's IP entries) and, with a pin,
// hold the pinned public key. `reuse`, when given, is the session to resume
// (a data connection resumes its control connection's session).
TlsStart StartTls(TlsClient& client, Socket socket, const std::string& serverName,
                  SSL_SESSION* reuse, int timeoutMs);

}  // namespace quen
