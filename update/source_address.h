#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server_endpoint.h"

namespace quen {

// How a source is reached.
enum class SourceScheme { kFtp, kHttp, kHttps };

// One entry of `address` or `mirrors`: a plain host (FTP on the configured
// port) or a URL "ftp://", "http://" or "https://" host[:port] followed by a
// path that ends in "/".
struct SourceAddress {
    SourceScheme scheme = SourceScheme::kFtp;
    ServerEndpoint endpoint;
    // The folder on the server, starting and ending with "/" ("/" for the
    // top). An FTP source names its files with it (RETR /path/name), so no
    // CWD is needed and a retried login starts from the same place.
    std::string path = "/";
    // For HTTP(S): the URL the file names are appended to, as written.
    std::string url;
};

// Reads one entry. A plain host or an ftp:// URL without a port uses
// `ftpPort`; http:// and https:// without a port use 80 and 443. Empty when
// the text is no address: an unknown scheme, a bad host or port, user
// information in the URL, a path that does not end with "/", or a query.
std::optional<SourceAddress> ParseSourceAddress(std::string_view text, std::uint16_t ftpPort);

}  // namespace quen
