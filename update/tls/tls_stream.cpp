#include "tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace quen {
namespace {

using Clock = std::chrono::steady_clock;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Waits until `events` are ready on `fd` or the deadline passes.
IoResult WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return IoResult::kTimedOut;
        pollfd entry{fd, events, 0};
        // Short slices, so a clock jump never stretches a wait by much.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 200)));
        if (ready > 0) return IoResult::kOk;
        if (ready < 0 && errno != EINTR) return IoResult::kError;
    }
}

Clock::time_point DeadlineIn(int timeoutMs) {
    return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

// Runs one TLS operation until it completes, waiting on the socket for what
// it asks for. `operation` returns what the SSL_* call returned.
template <typename Operation>
IoResult Drive(SSL* ssl, int fd, Clock::time_point deadline, Operation operation) {
    for (;;) {
        ERR_clear_error();
        const int result = operation();
        if (result > 0) return IoResult::kOk;
        switch (SSL_get_error(ssl, result)) {
            case SSL_ERROR_WANT_READ: {
                const IoResult waited = WaitFor(fd, POLLIN, deadline);
                if (waited != IoResult::kOk) return waited;
                break;
            }
            case SSL_ERROR_WANT_WRITE: {
                const IoResult waited = WaitFor(fd, POLLOUT, deadline);
                if (waited != IoResult::kOk) return waited;
                break;
            }
            // The peer ended the stream; with SSL_OP_IGNORE_UNEXPECTED_EOF a
            // missing close-notify lands here too, and the caller judges the
            // end by the byte count, as for a plain connection.
            case SSL_ERROR_ZERO_RETURN:
                return IoResult::kClosed;
            case SSL_ERROR_SYSCALL:
                return errno == ECONNRESET || errno == EPIPE || errno == 0 ? IoResult::kClosed
                                                                           : IoResult::kError;
            default:
                return IoResult::kError;
        }
    }
}

// True when the server's public key hashes to `pin`.
bool MatchesPin(SSL* ssl, const std::array<unsigned char, 32>& pin) {
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (!certificate) return false;
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &der);
    if (length <= 0) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength,
                                   EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    return hashed && digestLength == pin.size() &&
           CRYPTO_memcmp(digest, pin.data(), pin.size()) == 0;
}

bool IsIpAddress(const std::string& name) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

std::optional<std::array<unsigned char, 32>> ParsePin(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<unsigned char, 32> pin{};
    for (std::size_t i = 0; i < pin.size(); ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        pin[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return pin;
}

bool TlsClient::Ready() {
    if (context_) return true;
    std::unique_ptr<SSL_CTX, FreeContext> context(SSL_CTX_new(TLS_client_method()));
    if (!context) return false;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // A server that drops the connection without a close-notify after the
    // last byte is common among FTP servers; whether the file is whole is
    // told by its size, as on a plain connection.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    const bool loaded =
        options_.caFile.empty()
            ? SSL_CTX_set_default_verify_paths(context.get()) == 1
            : SSL_CTX_load_verify_locations(context.get(), options_.caFile.c_str(), nullptr) == 1;
    ERR_clear_error();
    if (!loaded) return false;
    context_ = std::move(context);
    return true;
}

TlsStream::TlsStream(TlsClient& client, Socket socket, std::string serverName)
    : client_(client), socket_(std::move(socket)), serverName_(std::move(serverName)) {}

IoResult TlsStream::Send(const void* data, std::size_t size, int timeoutMs) {
    if (!open_) return IoResult::kClosed;
    const auto deadline = DeadlineIn(timeoutMs);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        std::size_t written = 0;
        const IoResult result = Drive(ssl_.get(), socket_.fd(), deadline, [&] {
            return SSL_write_ex(ssl_.get(), bytes, size, &written);
        });
        if (result != IoResult::kOk) return result;
        bytes += written;
        size -= written;
    }
    return IoResult::kOk;
}

IoResult TlsStream::Receive(void* buffer, std::size_t capacity, int timeoutMs,
                            std::size_t& received) {
    received = 0;
    if (!open_) return IoResult::kClosed;
    const IoResult result = Drive(ssl_.get(), socket_.fd(), DeadlineIn(timeoutMs), [&] {
        return SSL_read_ex(ssl_.get(), buffer, capacity, &received);
    });
    if (result == IoResult::kClosed) Close();
    return result;
}

void TlsStream::Close() {
    if (open_ && ssl_) {
        // One try, no wait: the close-notify goes out if the socket takes it;
        // the server's own close-notify is not waited for (RFC 4217 lets
        // either side close the data connection).
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    open_ = false;
    socket_.Close();
}

TlsStart StartTls(TlsClient& client, Socket socket, const std::string& serverName,
                  SSL_SESSION* reuse, int timeoutMs) {
    TlsStart start;
    if (!client.Ready()) {
        start.outcome = TlsOutcome::kIdentity;
        return start;
    }
    const std::optional<std::array<unsigned char, 32>> pin =
        client.options().pinSha256.empty() ? std::nullopt : ParsePin(client.options().pinSha256);
    if (!client.options().pinSha256.empty() && !pin) {
        start.outcome = TlsOutcome::kIdentity;
        return start;
    }
    // The TLS calls wait through poll with a deadline, never in the socket.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return start;

    std::unique_ptr<TlsStream> stream(new TlsStream(client, std::move(socket), serverName));
    stream->ssl_.reset(SSL_new(client.context()));
    SSL* ssl = stream->ssl_.get();
    if (!ssl || SSL_set_fd(ssl, stream->socket_.fd()) != 1) return start;
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl);
    if (IsIpAddress(serverName)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(check, serverName.c_str()) != 1) return start;
    } else {
        X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, serverName.c_str()) != 1 ||
            SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1)
            return start;
    }
    if (reuse) SSL_set_session(ssl, reuse);

    const IoResult shaken =
        Drive(ssl, stream->socket_.fd(), DeadlineIn(timeoutMs), [&] { return SSL_connect(ssl); });
    if (shaken != IoResult::kOk) {
        if (SSL_get_verify_result(ssl) != X509_V_OK)
            start.outcome = TlsOutcome::kIdentity;
        else
            start.outcome =
                shaken == IoResult::kTimedOut ? TlsOutcome::kTimedOut : TlsOutcome::kFailed;
        ERR_clear_error();
        return start;
    }
    if (SSL_get_verify_result(ssl) != X509_V_OK || (pin && !MatchesPin(ssl, *pin))) {
        start.outcome = TlsOutcome::kIdentity;
        return start;
    }
    stream->open_ = true;
    start.stream = std::move(stream);
    start.outcome = TlsOutcome::kOk;
    return start;
}

}  // namespace quen
