#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "byte_stream.h"
#include "download_source.h"
#include "ftp_control.h"
#include "sockets.h"
#include "worker_context.h"

namespace quen {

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

// The port of an EPSV reply (RFC 2428: "229 ... (|||port|)"): the three
// delimiters, the port from 1 to 65535, the closing delimiter.
std::optional<std::uint16_t> ParseExtendedPassiveReply(std::string_view reply);

// The file size that a SIZE reply announces: the leading number of its second
// blank-separated word when the reply is 213, otherwise 0 (unknown).
std::int64_t ParseSizeReply(std::string_view reply);

// The time of a 213 MDTM reply (RFC 3659: YYYYMMDDHHMMSS[.sss]); empty for
// any other reply.
std::string ParseModifiedReply(std::string_view reply);

// One file over a passive data connection of a logged-in control connection.
// A failure that leaves the control connection out of step with the server
// (closed, timed out, 421) closes it, so the caller knows to connect again.
class FtpTransfer : public DownloadSource {
public:
    explicit FtpTransfer(ControlConnection& control) : control_(control) {}

    DownloadEnd Connect() override;
    DownloadEnd Open(const Request& request, RemoteFile& file, std::int64_t& offset) override;
    DownloadEnd Receive(FileWriter& sink, const Progress& progress) override;

private:
    // The code of the reply to `command`, or -1 after closing the control
    // connection when no reply came. `text` receives the reply.
    int Exchange(std::string_view command, std::string& text);
    DownloadEnd OpenDataConnection();

    // Wraps the data connection in TLS when the control connection runs in
    // TLS (PROT P), resuming the control connection's session.
    DownloadEnd SecureDataConnection();

    ControlConnection& control_;
    std::unique_ptr<ByteStream> data_;
    std::int64_t expected_ = 0;  // bytes still to come; 0 when unknown
    bool endReplyArrived_ = false;
};

// Fetches `remoteName` over a passive data connection of the logged-in
// `control` and stores it at `localPath` (created afresh, never through a
// link), reporting progress in KB through `context`. Returns 1 when the whole
// file arrived and was stored; 0 after a failure, which has been shown in a
// message box, and no partial file is left.
int DownloadFile(const char* localPath, const char* remoteName, const WorkerContext& context,
                 ControlConnection& control);

}  // namespace quen
