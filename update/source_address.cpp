#include "source_address.h"

#include <algorithm>
#include <cctype>

namespace quen {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::optional<SourceAddress> ParseSourceAddress(std::string_view text, std::uint16_t ftpPort) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);

    SourceAddress address;
    std::uint16_t defaultPort = ftpPort;
    std::string_view scheme;
    if (StartsWithNoCase(text, "ftp://")) {
        scheme = "ftp";
    } else if (StartsWithNoCase(text, "http://")) {
        scheme = "http";
        address.scheme = SourceScheme::kHttp;
        defaultPort = 80;
    } else if (StartsWithNoCase(text, "https://")) {
        scheme = "https";
        address.scheme = SourceScheme::kHttps;
        defaultPort = 443;
    } else if (text.find("://") != std::string_view::npos) {
        return std::nullopt;  // a scheme this launcher does not speak
    } else {
        auto endpoint = ParseServerEndpoint(text, ftpPort);
        if (!endpoint) return std::nullopt;
        address.endpoint = std::move(*endpoint);
        return address;
    }

    std::string_view rest = text.substr(scheme.size() + 3);
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash);
    if (path.empty()) path = "/";
    // Credentials belong in the settings, not in a URL that ends up in
    // messages; a query or fragment would be cut by the appended file name.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    if (path.back() != '/' || path.find_first_of("?# \t\r\n\\") != std::string_view::npos)
        return std::nullopt;
    // A bare IPv6 literal is ambiguous with a port in a URL: brackets only.
    if (authority.front() != '[' && std::count(authority.begin(), authority.end(), ':') > 1)
        return std::nullopt;
    auto endpoint = ParseServerEndpoint(authority, defaultPort);
    if (!endpoint) return std::nullopt;
    address.endpoint = std::move(*endpoint);
    address.path = path;
    std::string host = address.endpoint.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    address.url = std::string(scheme) + "://" + host + ":" + std::to_string(address.endpoint.port) +
                  std::string(path);
    return address;
}

}  // namespace quen
