#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quen::testing {

// One connection of the scripted peer, as the script sees it. Every wait has
// a deadline, so a script never outlives a client that stopped talking.
class FakeFtpSession {
public:
    FakeFtpSession(int controlFd, std::function<void(std::string)> record)
        : control_(controlFd), record_(std::move(record)) {}
    ~FakeFtpSession();
    FakeFtpSession(const FakeFtpSession&) = delete;
    FakeFtpSession& operator=(const FakeFtpSession&) = delete;

    // Reads one command line (CR LF removed) and records it; "" when the
    // client closed the connection or sent nothing in time.
    std::string Expect();
    void Send(std::string_view bytes);
    // Sends the pieces as separate segments, pausing briefly between them.
    void SendSplit(const std::vector<std::string>& pieces);
    void Close();
    // Waits until the client closes the control connection; false when it
    // was still open at the deadline.
    bool WaitForClientClose();

    // Opens a passive listener and returns its port.
    std::uint16_t OpenPassive();
    // Stops listening: a data connection to that port is then refused.
    void ClosePassive();
    // Accepts the data connection, sends `bytes`, closes it.
    void ServeData(std::string_view bytes);
    // Accepts the data connection, sends `bytes`, and keeps it open until the
    // client closes it.
    void ServeDataAndStall(std::string_view bytes);
    // Accepts the data connection, sends `bytes`, waits until the client's
    // side has them, and resets the connection (RST, not a clean close).
    void ServeDataAndReset(std::string_view bytes);
    // Accepts the data connection, sends `first`, says nothing for `pauseMs`,
    // sends `second`, closes it.
    void ServeDataWithPause(std::string_view first, int pauseMs, std::string_view second);

    // USER -> 331, PASS -> 230.
    void Login();
    // PASV with the host numbers 10,0,0,5 (nowhere: the client must use our
    // address), TYPE -> 200, SIZE -> 213, MDTM (when asked) -> 213, RETR ->
    // 150, data, 226.
    void ServeFile(std::string_view bytes);
    // PASV line with `hostNumbers` and the port of a fresh passive listener.
    std::string PassiveReply(std::string_view hostNumbers = "10,0,0,5");
    // EPSV line (RFC 2428) with the port of a fresh passive listener.
    std::string ExtendedPassiveReply();

private:
    int AcceptData();

    int control_;
    int passive_ = -1;
    std::string buffered_;
    std::function<void(std::string)> record_;
};

// A scripted FTP server on 127.0.0.1 for one client connection: it accepts,
// runs the script on its own thread, and records every command received.
class FakeFtpPeer {
public:
    using Script = std::function<void(FakeFtpSession&)>;

    explicit FakeFtpPeer(Script script);
    // Runs `script` for each of `sessions` control connections in turn (a
    // client that connects again after a failure).
    FakeFtpPeer(int sessions, std::function<void(FakeFtpSession&, int index)> script);
    ~FakeFtpPeer();
    FakeFtpPeer(const FakeFtpPeer&) = delete;
    FakeFtpPeer& operator=(const FakeFtpPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for the script to finish, then returns the commands received.
    std::vector<std::string> Commands();

private:
    void Join();

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace quen::testing
