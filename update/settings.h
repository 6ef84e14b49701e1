#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
    int retries = 3;                          // [server] retries of a failed download
    std::vector<std::string> mirrors;         // [server] mirrors: comma list, entries as written
    bool tlsRequired = false;                 // [server] tls: off | required (FTP over TLS)
    std::string caFile;        // [server] ca_file: PEM CAs for TLS and https://; empty: system's
    std::string tlsPinSha256;  // [server] tls_pin_sha256: 64 hex digits or empty
    std::string startPage;     // [web] start_page: empty loads nothing
    std::string patchNameEncoding = "cp950";  // [patch] name_encoding of names without UTF-8 flag
    std::string trustPublicKey;               // [trust] public_key, as written
};

// Why a settings file cannot be used.
enum class SettingsProblem {
    kCannotRead,        // the file exists but cannot be read, or is far too large
    kNotText,           // NUL bytes: UTF-16 without a byte-order mark, or not text at all
    kBadUtf16,          // UTF-16 (with its mark) that does not decode
    kLineTooLong,       // a line longer than the INI reader takes
    kSyntax,            // neither a [section], a comment, nor key = value
    kBadQuotes,         // a quoted value without its closing quote, or text after it
    kNotANumber,        // a number key whose value is no whole decimal number
    kOutOfRange,        // a number outside the key's range
    kBadAddress,        // an empty address, one holding white space, or an unusable URL
    kUnknownEncoding,   // a name encoding the extraction does not decode
    kBadPublicKey,      // a public key that is not a minisign public key
    kBadMirror,         // a mirror that is not host[:port], [v6][:port] or a usable URL
    kBadTlsMode,        // tls is neither off nor required
    kBadPin,            // a public key pin that is not 64 hex digits
    kCaFileUnreadable,  // a CA file that cannot be opened for reading
};

// Where and why the settings file cannot be used: the message names the file,
// the line and the key.
struct SettingsError {
    std::filesystem::path file;
    int line = 0;         // from 1; 0 when the file as a whole is at fault
    std::string section;  // with `key`: the value at fault, empty for a line
    std::string key;
    SettingsProblem problem = SettingsProblem::kSyntax;
    long long minimum = 0;  // the range of a number key
    long long maximum = 0;
};

struct LoadedSettings {
    Settings settings;  // every default when `error` is set: nothing half-read is used
    std::optional<SettingsError> error;
};

// Reads the settings file with the rules of the inih INI reader: `;` and `#`
// start a comment line, `;` after white space starts a comment after a
// value, a UTF-8 byte-order mark is skipped; a value in double quotes keeps
// what stands between them (leading blanks, " ;"), `""` inside being one
// quote. UTF-16 with a byte-order mark is decoded. Lines may be indented.
LoadedSettings LoadSettings(const std::filesystem::path& file = kSettingsFileName);

}  // namespace quen
