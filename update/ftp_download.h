#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "ftp_control.h"
#include "worker_context.h"

namespace quen {

// The send and receive time-out of a data connection.
inline constexpr int kDataTimeoutMs = 3000;

// The six numbers h1,h2,h3,h4,p1,p2 of a PASV reply, checked to be bytes and
// to make a port from 1 to 65535.
struct PassiveAddress {
    std::uint8_t host[4];
    std::uint16_t port;
};

// Reads the six numbers of a PASV reply: those in the first parentheses, or
// else the first six comma-separated numbers after the reply code. Blanks
// around the numbers are allowed.
std::optional<PassiveAddress> ParsePassiveReply(std::string_view reply);

// The file size that a SIZE reply announces: the leading number of its second
// blank-separated word when the reply is 213, otherwise 0 (unknown).
std::int64_t ParseSizeReply(std::string_view reply);

// Fetches `remoteName` over a passive data connection of the logged-in
// `control` and stores it at `localPath`, reporting progress in KB through
// `context`. Returns 1 when the whole file arrived and was stored; 0 after a
// failure, which has been shown in a message box, and no partial file is left.
int DownloadFile(const char* localPath, const char* remoteName, const WorkerContext& context,
                 ControlConnection& control);

}  // namespace quen
