// Connecting to a name with several addresses: each is tried in turn, and a
// first address that never answers leaves time for the next.
#include "sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "loopback.h"

namespace quen {
namespace {

// Builds a loopback address of `family` with `port` applied through setPort; any family other than
// AF_INET6 gives IPv4, and length is set to the size of the matching sockaddr so the address can
// go straight to bind, connect or getsockname.
SocketAddress Loopback(int family, std::uint16_t port) {
    SocketAddress address;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        address.length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.length = sizeof(sockaddr_in);
    }
    address.setPort(port);
    return address;
}

// A listener of the loopback of `family` on a free port.
class Listener {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back; if any
    // step fails, port_ stays 0, and callers take that as there being no listener.
    explicit Listener(int family, int backlog = 4) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SocketAddress address = Loopback(family, 0);
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address.storage), address.length) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0)
            return;
        port_ =
            ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
    }
    // The stalled client sockets are closed first, then the listening socket.
    ~Listener() {
        for (int fd : fillers_) ::close(fd);
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

    // Fills the queue of pending connections (backlog 0 holds one), so that
    // a further connect gets no answer at all.
    void Stall() {
        // Connects over IPv4 only, so Stall expects a Listener made with AF_INET.
        const SocketAddress address = Loopback(AF_INET, port_);
        // With backlog 0 the first connect takes the one queue slot and the second gets no answer;
        // both sockets stay open in fillers_ until destruction so the queue stays full.
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length);
            fillers_.push_back(fd);
        }
        // Waits up to 5 seconds for the first connect to complete, so the queue is full before the
        // test connects; the poll result is not checked.
        pollfd first{fillers_.front(), POLLOUT, 0};
        ::poll(&first, 1, 5000);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(ConnectTcpAny, ARefusedIpv4AddressIsFollowedByTheIpv6One) {
    Listener v6(AF_INET6);
    // A port of 0 means the IPv6 socket could not be bound or made to listen.
    if (v6.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    // No listener on this port, so the IPv4 attempt is refused at once rather than timing out.
    const std::uint16_t refused = testing::FreePort();
    Connection connection =
        ConnectTcpAny({Loopback(AF_INET, refused), Loopback(AF_INET6, v6.port())}, 5000);
    ASSERT_EQ(connection.result, IoResult::kOk);
    const auto peer = PeerAddress(connection.socket);
    ASSERT_TRUE(peer);
    // An IPv6 peer shows that the refused first address was followed by the second.
    EXPECT_EQ(peer->family(), AF_INET6);
}

TEST(ConnectTcpAny, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
    Listener silent(AF_INET, 0);
    silent.Stall();
    Listener good(AF_INET);
    // The 2000 ms must cover both attempts, so success shows the stalled first attempt did not use
    // up all of it.
    Connection connection =
        ConnectTcpAny({Loopback(AF_INET, silent.port()), Loopback(AF_INET, good.port())}, 2000);
    ASSERT_EQ(connection.result, IoResult::kOk);
    const auto peer = PeerAddress(connection.socket);
    ASSERT_TRUE(peer);
    // Comparing the peer port with good's and not silent's shows which address was reached.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&peer->storage)->sin_port), good.port());
}

TEST(ConnectTcpAny, NoAddressAnswersIsATimeOutOrARefusal) {
    Listener silent(AF_INET, 0);
    silent.Stall();
    Connection connection = ConnectTcpAny(
        {Loopback(AF_INET, silent.port()), Loopback(AF_INET, testing::FreePort())}, 1000);
    // The first address times out and the second is refused, so either failure code may come back;
    // only success is ruled out.
    EXPECT_NE(connection.result, IoResult::kOk);
    EXPECT_FALSE(connection.socket.valid());
}

}  // namespace
}  // namespace quen
