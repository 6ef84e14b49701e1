/*
 * Opens TCP connections and moves bytes over them, each operation bounded by a deadline.
 * Connecting by name resolves with getaddrinfo, puts the port on each IPv4 or IPv6 result and
 * hands the list to ConnectTcpAny. That function gives each address a share of the remaining time
 * and calls the single-address ConnectTcp, which connects without blocking, waits through poll and
 * then puts the socket back into blocking mode. SendAll and ReceiveSome wait only through WaitFor
 * and pass MSG_DONTWAIT on each call, so the blocking flag never stalls them past their deadline.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace quen {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are done in short slices so that a signal or a clock jump never
// stretches one past its deadline by much.
constexpr int kPollSliceMs = 200;

// Caps each wait at one slice: 750 ms left gives 200, and a deadline already passed gives 0.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kPollSliceMs));
}

// Waits until `events` are ready on `fd` or the deadline passes.
IoResult WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int slice = MillisecondsLeft(deadline);
        // A slice of 0 while less than a whole millisecond remains polls without waiting instead
        // of reporting a time-out early.
        if (slice == 0 && Clock::now() >= deadline) return IoResult::kTimedOut;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, slice);
        if (ready > 0) return IoResult::kOk;
        // A time-out of one slice or an EINTR loops back, and the next slice is computed from the
        // same deadline.
        if (ready < 0 && errno != EINTR) return IoResult::kError;
    }
}

Clock::time_point DeadlineIn(int timeoutMs) {
    // A negative time-out counts as zero, so the deadline is now and any wait times out at once.
    return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
}

}  // namespace

void Socket::Close() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // Resetting to -1 makes a second Close, and the destructor after a Close, do nothing.
        fd_ = -1;
    }
}

void SocketAddress::setPort(std::uint16_t port) {
    // Any family other than AF_INET6 is written as a sockaddr_in, and the port is stored in
    // network byte order.
    if (family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
}

Connection ConnectTcp(const SocketAddress& address, int timeoutMs) {
    Connection connection;
    Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Only this return leaves socketCreated false: the socket itself could not be made.
    if (!socket.valid()) return connection;
    connection.socketCreated = true;

    const auto deadline = DeadlineIn(timeoutMs);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address.storage),
                  address.length) != 0) {
        // EINTR is handled like EINPROGRESS, because the connection attempt goes on in the
        // background.
        if (errno != EINPROGRESS && errno != EINTR) return connection;
        const IoResult waited = WaitFor(socket.fd(), POLLOUT, deadline);
        if (waited != IoResult::kOk) {
            connection.result = waited;
            return connection;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR gives the outcome of the connect that ran in the background, so a refused
        // connection ends here as kError.
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return connection;
    }
    // Back to blocking mode: every wait below goes through poll with a
    // deadline, or through the socket's own time-outs.
    const int flags = ::fcntl(socket.fd(), F_GETFL);
    // On failure the local Socket closes the descriptor when it goes out of scope.
    if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return connection;
    connection.socket = std::move(socket);
    connection.result = IoResult::kOk;
    return connection;
}

Connection ConnectTcp(const std::string& host, std::uint16_t port, int timeoutMs) {
    Connection connection;
    std::string name = host;
    // "[::1]" becomes "::1", and a bare "[]" is kept as it is.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
        // A name that does not resolve is a connection that cannot be made.
        connection.socketCreated = true;
        return connection;
    }
    // The addrinfo list is freed on every return from here on, after the addresses have been
    // copied out.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<SocketAddress> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
            entry->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.length = entry->ai_addrlen;
        address.setPort(port);
        addresses.push_back(address);
    }
    // If every entry was skipped, ConnectTcpAny gets an empty list and returns kError with
    // socketCreated true.
    return ConnectTcpAny(addresses, timeoutMs);
}

Connection ConnectTcpAny(const std::vector<SocketAddress>& addresses, int timeoutMs) {
    Connection connection;
    connection.socketCreated = true;
    const auto deadline = DeadlineIn(timeoutMs);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        // With 9000 ms left and three addresses, the first gets 3000. If it times out, the 6000
        // left is split two ways. A quick refusal leaves its unused time to the later addresses.
        const long long share = left / static_cast<long long>(addresses.size() - i);
        // Each attempt replaces the last, so the result of the final address tried is the one
        // returned.
        connection = ConnectTcp(addresses[i], static_cast<int>(share));
        if (connection.result == IoResult::kOk) break;
    }
    return connection;
}

IoResult SendAll(const Socket& socket, const void* data, std::size_t size, int timeoutMs) {
    const auto deadline = DeadlineIn(timeoutMs);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const IoResult waited = WaitFor(socket.fd(), POLLOUT, deadline);
        if (waited != IoResult::kOk) return waited;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. MSG_DONTWAIT matters
        // because POLLOUT promises only some buffer space, not room for all of `size`.
        const ssize_t sent = ::send(socket.fd(), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return errno == EPIPE || errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return IoResult::kOk;
}

IoResult ReceiveSome(const Socket& socket, void* buffer, std::size_t capacity, int timeoutMs,
                     std::size_t& received) {
    received = 0;
    const auto deadline = DeadlineIn(timeoutMs);
    // Bytes that have already arrived are taken at once: during a download
    // they nearly always have, and a wait first would cost a call per piece.
    for (bool wait = false;; wait = true) {
        if (wait) {
            const IoResult waited = WaitFor(socket.fd(), POLLIN, deadline);
            if (waited != IoResult::kOk) return waited;
        }
        const ssize_t got = ::recv(socket.fd(), buffer, capacity, MSG_DONTWAIT);
        if (got > 0) {
            received = static_cast<std::size_t>(got);
            return IoResult::kOk;
        }
        // recv returning 0 means the peer shut down in an orderly way.
        if (got == 0) return IoResult::kClosed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
    }
}

std::optional<SocketAddress> PeerAddress(const Socket& socket) {
    SocketAddress address;
    // The length goes in as the capacity, and getpeername replaces it with the real size of the
    // address.
    address.length = sizeof address.storage;
    if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&address.storage),
                      &address.length) != 0 ||
        (address.family() != AF_INET && address.family() != AF_INET6))
        return std::nullopt;
    return address;
}

void SetSendReceiveTimeouts(const Socket& socket, int timeoutMs) {
    timeval value{};
    // 2500 ms becomes 2 s and 500000 µs. A zero time-out means blocking calls never give up.
    value.tv_sec = timeoutMs / 1000;
    value.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

}  // namespace quen
