// The control connection's reply reader over a socket pair: whatever the
// server sends, each reply ends, its text stays within bounds, and the
// parsers that read replies accept it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp_control.h"
#include "ftp_download.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The server's bytes, then its close: every read below ends without
    // waiting for the time-out.
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fds[1], data + sent, size - sent, MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);

    quen::ControlConnection control(quen::Socket(fds[0]), 5000);
    std::string text;
    // Each reply takes at least one byte, so this many reads reach the end.
    for (std::size_t i = 0; i <= sent + 1; ++i) {
        const quen::ReplyStatus status = control.ReadReply(text);
        FUZZ_CHECK(status != quen::ReplyStatus::kTimedOut);
        FUZZ_CHECK(text.size() <= quen::kMaxReplyText);
        if (status != quen::ReplyStatus::kOk) break;
        FUZZ_CHECK(text.find('\r') == std::string::npos);
        quen::ParseReplyCode(text);
        if (const auto passive = quen::ParsePassiveReply(text)) FUZZ_CHECK(passive->port >= 1);
        FUZZ_CHECK(quen::ParseSizeReply(text) >= 0);
    }
    return 0;
}
