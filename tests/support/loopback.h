#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quen::testing {

// A port of 127.0.0.1 that was free a moment ago: bound and let go again, so
// nothing listens on it (a connect is refused) until someone else takes it.
// 0 when no port could be had.
inline std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// QuenAutoPatch.ini for a server on 127.0.0.1:`port` with the tests' account
// (`user`, secret12) and replies awaited `timeoutSeconds`.
inline std::string LoopbackSettings(std::uint16_t port, int timeoutSeconds,
                                    const std::string& user = "quen1") {
    return "[server]\naddress=127.0.0.1\nport=" + std::to_string(port) + "\nuser=" + user +
           "\npassword=secret12\ntimeout=" + std::to_string(timeoutSeconds) + "\n";
}

}  // namespace quen::testing
