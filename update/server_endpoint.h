#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quen {

// Where an update server listens.
struct ServerEndpoint {
    std::string host;  // IPv4 or IPv6 literal (no brackets) or host name
    std::uint16_t port = 0;
};

// Reads "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal;
// `defaultPort` when no port is given. Empty when the text is none of these.
std::optional<ServerEndpoint> ParseServerEndpoint(std::string_view text, std::uint16_t defaultPort);

}  // namespace quen
