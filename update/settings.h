#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quen {

inline constexpr const char* kSettingsFileName = "QuenAutoPatch.ini";

// The launcher's settings, from QuenAutoPatch.ini in the installation folder.
// An absent file or key keeps the default below.
struct Settings {
    std::string serverAddress = "127.0.0.1";  // [server] address: dotted IPv4 or host name
    std::uint16_t serverPort = 88;            // [server] port
    std::string user = "anonymous";           // [server] user
    std::string password;                     // [server] password: never printed or logged
    int replyTimeoutMs = 30000;               // [server] timeout, in seconds in the file
    std::string startPage;                    // [web] start_page: empty loads nothing
    int retries = 3;                          // [server] retries of a broken transfer
    std::vector<std::string> mirrors;         // [server] mirrors: host[:port], [v6]:port, ...
};

Settings LoadSettings(const std::filesystem::path& file = kSettingsFileName);

}  // namespace quen
