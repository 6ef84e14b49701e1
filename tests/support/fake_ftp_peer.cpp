/*
 * Implements a scripted FTP peer on loopback. FakeFtpPeer opens a listener on a kernel-chosen port
 * and runs the script on its own thread. For each control connection it accepts, it wraps the
 * socket in a FakeFtpSession and hands that session to the script. The session splits incoming
 * bytes into command lines and passes each line to a callback, which appends it to the peer's
 * mutex-guarded list. Passive replies open a fresh listener and encode its port; the ServeData
 * variants then accept one data connection there and end it by a clean close, a stall, a reset or
 * a pause. Every blocking wait is bounded by a ten-second deadline, and Commands() joins the
 * thread before it reads the list.
 */
#include "fake_ftp_peer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quen::testing {
namespace {

// The bound for each accept, line read and drain, so a client that stops talking makes the script
// move on instead of hanging.
constexpr int kPeerDeadlineMs = 10000;

// Binding port 0 lets the kernel pick a free port, which getsockname reads back into `port`; on
// any failure the socket is closed, -1 is returned and `port` is left as it was.
int Listen(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    // sin_port is in network byte order; the replies need the host value.
    port = ntohs(address.sin_port);
    return fd;
}

// True only when poll reports an event before the timeout; a timeout (0) or an error (-1) both
// give false. A peer that has closed also counts as ready, and the following recv then returns 0.
bool WaitReadable(int fd, int timeoutMs = kPeerDeadlineMs) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeoutMs) > 0;
}

// A negative listener, from a failed Listen or after ClosePassive, fails here at once, so callers
// can pass passive_ straight through.
int AcceptWithDeadline(int listener) {
    if (listener < 0 || !WaitReadable(listener)) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Loops because send may take fewer bytes than offered; it stops quietly on an error or when fd is
// negative. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
void SendAllBytes(int fd, std::string_view bytes) {
    while (fd >= 0 && !bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads and drops until the peer closes `fd` or the deadline passes.
bool DrainUntilClosed(int fd) {
    char sink[4096];
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerDeadlineMs);
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        // Short 100 ms polls keep rechecking the overall deadline.
        if (!WaitReadable(fd, 100)) continue;
        // Both an orderly close (0) and a receive error count as closed.
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return true;
    }
    return false;
}

}  // namespace

FakeFtpSession::~FakeFtpSession() {
    if (passive_ >= 0) ::close(passive_);
    Close();
}

// A buffered line is returned before anything more is read, so commands that arrive together come
// out one call at a time: with "USER a\r\nPASS b\r\n" buffered, the call returns "USER a" and
// keeps "PASS b\r\n".
std::string FakeFtpSession::Expect() {
    for (;;) {
        const auto end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            // Removes one trailing CR, so CR LF and a bare LF give the same line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            record_(line);
            return line;
        }
        char chunk[1024];
        // Returns "" without recording anything; a partial line stays in buffered_ for a later
        // call.
        if (control_ < 0 || !WaitReadable(control_)) return "";
        const ssize_t got = ::recv(control_, chunk, sizeof chunk, 0);
        if (got <= 0) return "";
        buffered_.append(chunk, static_cast<std::size_t>(got));
    }
}

void FakeFtpSession::Send(std::string_view bytes) { SendAllBytes(control_, bytes); }

void FakeFtpSession::SendSplit(const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The pause only makes separate segments likely; the client must
        // cope either way, so nothing depends on it.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Send(pieces[i]);
    }
}

// Resetting to -1 turns a second Close, including the destructor's, and any later Send into a
// no-op.
void FakeFtpSession::Close() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
}

// After Close this returns false at once, because the drain loop does not run for a negative fd.
bool FakeFtpSession::WaitForClientClose() { return DrainUntilClosed(control_); }

void FakeFtpSession::ClosePassive() {
    if (passive_ >= 0) ::close(passive_);
    passive_ = -1;
}

// Closing an earlier listener first means only the newest passive port accepts; the result is 0
// when Listen failed.
std::uint16_t FakeFtpSession::OpenPassive() {
    if (passive_ >= 0) ::close(passive_);
    std::uint16_t port = 0;
    passive_ = Listen(port);
    return port;
}

// PASV splits the port into a high byte and a low byte: port 50000 gives ",195,80", because
// 195*256+80 is 50000.
std::string FakeFtpSession::PassiveReply(std::string_view hostNumbers) {
    const std::uint16_t port = OpenPassive();
    return "227 Entering Passive Mode (" + std::string(hostNumbers) + "," +
           std::to_string(port / 256) + "," + std::to_string(port % 256) + ").\r\n";
}

int FakeFtpSession::AcceptData() { return AcceptWithDeadline(passive_); }

void FakeFtpSession::ServeData(std::string_view bytes) {
    const int data = AcceptData();
    SendAllBytes(data, bytes);
    if (data >= 0) ::close(data);
}

void FakeFtpSession::ServeDataAndStall(std::string_view bytes) {
    const int data = AcceptData();
    SendAllBytes(data, bytes);
    DrainUntilClosed(data);
    if (data >= 0) ::close(data);
}

void FakeFtpSession::ServeDataAndReset(std::string_view bytes) {
    const int data = AcceptData();
    SendAllBytes(data, bytes);
    // The -1 case was already a no-op for SendAllBytes, but the ioctl and close below need a real
    // socket.
    if (data < 0) return;
    // Until every byte sent is acknowledged, so the client has them all.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerDeadlineMs);
    int unsent = 0;
    // SIOCOUTQ reports the bytes still held in the send queue; the loop polls every 5 ms until
    // that count is 0, the ioctl fails or the deadline passes.
    while (::ioctl(data, SIOCOUTQ, &unsent) == 0 && unsent > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Linger turned on with a zero timeout makes close drop the connection with an RST instead of
    // a FIN.
    const linger abort{1, 0};
    ::setsockopt(data, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(data);
}

void FakeFtpSession::ServeDataWithPause(std::string_view first, int pauseMs,
                                        std::string_view second) {
    const int data = AcceptData();
    SendAllBytes(data, first);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    SendAllBytes(data, second);
    if (data >= 0) ::close(data);
}

// EPSV carries only the port between the "|||" delimiters, for example "(|||50000|)", so the
// client reuses the control connection's address.
std::string FakeFtpSession::ExtendedPassiveReply() {
    const std::uint16_t port = OpenPassive();
    return "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n";
}

// Replies come in a fixed order and the lines received are never checked; each Expect only records
// what arrived.
void FakeFtpSession::Login() {
    Expect();
    Send("331 Password required.\r\n");
    Expect();
    Send("230 Logged in.\r\n");
}

void FakeFtpSession::ServeFile(std::string_view bytes) {
    Expect();
    Send(PassiveReply());
    Expect();
    Send("200 Type set to I.\r\n");
    Expect();
    Send("213 " + std::to_string(bytes.size()) + "\r\n");
    // A download that can be continued asks for the time of the file too.
    if (Expect().starts_with("MDTM")) {
        Send("213 20260101000000\r\n");
        Expect();
    }
    Send("150 Opening data connection.\r\n");
    ServeData(bytes);
    Send("226 Transfer complete.\r\n");
}

// The listener opens before the thread starts, so port() is valid as soon as the object exists,
// and a client that connects early simply waits in the backlog.
FakeFtpPeer::FakeFtpPeer(Script script) {
    listener_ = Listen(port_);
    thread_ = std::thread([this, script = std::move(script)] {
        // If the listener failed or no client arrived in time, the script never runs and
        // Commands() returns an empty list.
        const int control = AcceptWithDeadline(listener_);
        if (control < 0) return;
        // The session lives only as long as the script call; its destructor then closes the
        // control and passive sockets.
        FakeFtpSession session(control, [this](std::string line) {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(line));
        });
        script(session);
    });
}

FakeFtpPeer::FakeFtpPeer(int sessions, std::function<void(FakeFtpSession&, int)> script) {
    listener_ = Listen(port_);
    thread_ = std::thread([this, sessions, script = std::move(script)] {
        for (int index = 0; index < sessions; ++index) {
            const int control = AcceptWithDeadline(listener_);
            // A missed accept ends the loop, so the remaining sessions' scripts never run.
            if (control < 0) return;
            FakeFtpSession session(control, [this](std::string line) {
                std::lock_guard lock(mutex_);
                commands_.push_back(std::move(line));
            });
            script(session, index);
        }
    });
}

// Joins before closing the listener, because the thread may still be accepting on it.
FakeFtpPeer::~FakeFtpPeer() {
    Join();
    if (listener_ >= 0) ::close(listener_);
}

void FakeFtpPeer::Join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeFtpPeer::Commands() {
    // Joining first guarantees that every line has been recorded before the copy is taken.
    Join();
    std::lock_guard lock(mutex_);
    return commands_;
}

}  // namespace quen::testing
