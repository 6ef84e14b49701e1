#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quen {

// Outcome of one socket operation with a deadline.
enum class IoResult {
    kOk,        // data moved (or the connection was made)
    kClosed,    // the peer closed the connection
    kTimedOut,  // the deadline passed first
    kError,     // the system reported an error
};

// An owned socket descriptor; closed when the object goes away.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : fd_(other.Release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.Release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Shuts the connection down in both directions and releases the descriptor.
    void Close();

private:
    int fd_ = -1;
};

// Result of making a connection: the socket when `result` is kOk.
struct Connection {
    Socket socket;
    IoResult result = IoResult::kError;
    bool socketCreated = false;  // false when no socket could be made at all
};

// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    void setPort(std::uint16_t port);
};

// Connects a TCP stream socket to `address` within `timeoutMs`.
Connection ConnectTcp(const SocketAddress& address, int timeoutMs);

// Connects to the first of `addresses` that takes the connection, trying
// them in turn; all of them together get at most `timeoutMs`, each its share
// of what is left, so a first address that swallows packets leaves time for
// the others.
Connection ConnectTcpAny(const std::vector<SocketAddress>& addresses, int timeoutMs);

// Resolves `host` (an IPv4 or IPv6 literal, with or without brackets, or a
// host name with A and AAAA records) and connects to `port`, trying each
// address in turn; all of them together get at most `timeoutMs`.
Connection ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs);

// Sends all of `size` bytes, waiting at most `timeoutMs` in total.
IoResult SendAll(const Socket& socket, const void* data, std::size_t size, int timeoutMs);

// Receives whatever has arrived, at most `capacity` bytes, waiting for it at
// most `timeoutMs`. `received` holds the byte count on kOk.
IoResult ReceiveSome(const Socket& socket, void* buffer, std::size_t capacity, int timeoutMs,
                     std::size_t& received);

// The address and port of the peer of a connected socket.
std::optional<SocketAddress> PeerAddress(const Socket& socket);

// Makes blocking sends and receives on the socket give up after `timeoutMs`.
void SetSendReceiveTimeouts(const Socket& socket, int timeoutMs);

}  // namespace quen
