#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quen::testing {

enum class FtpServerKind { kPyftpdlib, kProftpd, kVsftpd, kPureFtpd };

const char* FtpServerName(FtpServerKind kind);

// Empty when `kind` can run here; otherwise why not (vsftpd and pure-ftpd run
// from the packages that scripts/fetch-ftp-servers.sh unpacked into
// $QUEN_FTP_SERVERS_DIR, by default /var/cache/quenautopatch-ftp-servers).
std::string FtpServerUnavailable(FtpServerKind kind);

// So that test names and messages show the server's name.
inline void PrintTo(FtpServerKind kind, std::ostream* out) { *out << FtpServerName(kind); }

// A real FTP server from Debian on a free port of 127.0.0.1, with one
// read-only account whose login folder is root(). Started by Start(),
// stopped (with every session process) when the object goes away.
// vsftpd serves anonymous logins only: its account is "anonymous" (see
// user()), with `password` as the one password it takes.
// pyftpdlib can hold its downloads to `bytesPerSecond` (0: no limit), slow
// enough for a test to watch the window while a file arrives.
class FtpServer {
public:
    FtpServer(FtpServerKind kind, std::string user, std::string password, long bytesPerSecond = 0);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Starts the server and waits until it accepts connections. On failure
    // `error` says why.
    bool Start(std::string& error);

    // Listens on `host` (such as "::1") instead of 127.0.0.1; pyftpdlib only,
    // and before Start().
    void SetListenHost(std::string host) { listenHost_ = std::move(host); }

    // Serves with TLS required (AUTH TLS, PROT P) and this certificate and key
    // (one PEM file); before Start().
    void RequireTls(std::filesystem::path certificateAndKey) {
        tlsCertificate_ = std::move(certificateAndKey);
    }

    // Puts a file into the served folder.
    void Put(const std::string& name, std::string_view bytes) const;

    // Stops the server with every session, so that a transfer in progress
    // breaks off, and starts it again on the same port with the same files.
    bool Restart(std::string& error);

    std::uint16_t port() const { return port_; }
    // What the server wrote to its log so far (pyftpdlib: one line per
    // command and per transfer, with the bytes sent).
    std::string Log() const;
    // The name clients log in with: the one given, or "anonymous" for vsftpd.
    const std::string& user() const { return user_; }
    const std::filesystem::path& root() const { return root_; }

private:
    bool StartPyftpdlib(std::string& error);
    bool StartProftpd(std::string& error);
    bool StartVsftpd(std::string& error);
    bool StartPureFtpd(std::string& error);
    // Picks a free port, lets `prepare` write the configuration for it and
    // name the command line, and starts that; tries other ports when the one
    // picked was taken meanwhile.
    bool StartOnFreePort(const std::function<std::vector<std::string>()>& prepare,
                         std::string& error);
    bool WaitUntilAccepting(std::string& error);
    void Stop();

    FtpServerKind kind_;
    std::string user_;
    std::string password_;
    long bytesPerSecond_;
    std::string listenHost_ = "127.0.0.1";
    std::filesystem::path tlsCertificate_;  // empty: plain FTP
    std::filesystem::path work_;            // configuration, logs, and the served folder
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    bool keepPort_ = false;  // a restart comes back on port_
    pid_t pid_ = -1;
};

}  // namespace quen::testing
