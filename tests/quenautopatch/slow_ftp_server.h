#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quen::testing {

// A real pyftpdlib server on a free port of 127.0.0.1 with one read-only
// account, whose downloads run at no more than `bytesPerSecond`: slow enough
// for a test to watch the window while a file arrives. Stopped when the
// object goes away.
class SlowFtpServer {
public:
    SlowFtpServer(std::string user, std::string password, long bytesPerSecond);
    ~SlowFtpServer();
    SlowFtpServer(const SlowFtpServer&) = delete;
    SlowFtpServer& operator=(const SlowFtpServer&) = delete;

    // Starts the server and waits until it has a port; on failure `error`
    // says why.
    bool Start(std::string& error);

    // Puts a file into the served folder.
    void Put(const std::string& name, std::string_view bytes) const;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::string user_;
    std::string password_;
    long bytesPerSecond_;
    std::filesystem::path work_;
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quen::testing
