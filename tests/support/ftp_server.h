#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace quen::testing {

enum class FtpServerKind { kPyftpdlib, kProftpd };

const char* FtpServerName(FtpServerKind kind);

// So that test names and messages show the server's name.
inline void PrintTo(FtpServerKind kind, std::ostream* out) { *out << FtpServerName(kind); }

// A real FTP server from Debian on a free port of 127.0.0.1, with one
// read-only account whose login folder is root(). Started by Start(),
// stopped (with every session process) when the object goes away.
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

    // Puts a file into the served folder.
    void Put(const std::string& name, std::string_view bytes) const;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }

private:
    bool StartPyftpdlib(std::string& error);
    bool StartProftpd(std::string& error);
    bool WaitUntilAccepting(std::string& error);
    void Stop();

    FtpServerKind kind_;
    std::string user_;
    std::string password_;
    long bytesPerSecond_;
    std::filesystem::path work_;  // configuration, logs, and the served folder
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quen::testing
