/*
 * Parses a server address with an optional port into host and port, taking bracketed IPv6 with or
 * without a port, a bare IPv6 literal, or a host with or without ":port", and falling back to
 * `defaultPort`.
 */
#include "server_endpoint.h"

#include <charconv>

namespace quen {
namespace {

// The port must be all digits within 1 to 65535: "8080" passes, while "", "0", "65536" and "21x"
// fail.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<ServerEndpoint> ParseServerEndpoint(std::string_view text,
                                                  std::uint16_t defaultPort) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    ServerEndpoint endpoint{std::string(text), defaultPort};
    // "[::1]:2121" gives host "::1" and port 2121; "[]" is refused, as is anything after ']' but
    // ":port".
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        endpoint.host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            const auto port = ParsePort(rest.substr(1));
            if (!port) return std::nullopt;
            endpoint.port = *port;
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        // One colon separates a port; more make a bare IPv6 literal.
        if (text.find(':', colon + 1) == std::string_view::npos) {
            // Only a single colon reaches here: "host:" and ":21" are refused, while "fe80::1"
            // skips this branch and stays whole with the default port.
            const auto port = ParsePort(text.substr(colon + 1));
            if (!port || colon == 0) return std::nullopt;
            endpoint.host = text.substr(0, colon);
            endpoint.port = *port;
        }
    }
    // Checked whichever branch set the host, so "a b" or "host/path" are refused.
    for (const char c : endpoint.host)
        if (blank(c) || c == '[' || c == ']' || c == '/') return std::nullopt;
    return endpoint;
}

}  // namespace quen
