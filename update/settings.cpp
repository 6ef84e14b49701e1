#include "settings.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "entry_name.h"
#include "minisign_format.h"
#include "server_endpoint.h"
#include "source_address.h"
#include "tls/tls_stream.h"
#include "unique_fd.h"

namespace quen {
namespace {

// A settings file is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxFileSize = 1 << 20;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The length of the line at the start of `text` with its end: LF, CR LF, or
// a CR alone (old Mac editors; some UTF-16 files have nothing else).
std::size_t LineLength(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) return text.size();
    return end + (text.substr(end).starts_with("\r\n") ? 2 : 1);
}

// The number of the line that holds `offset`, from 1.
int LineAt(std::string_view text, std::size_t offset) {
    int line = 1;
    for (std::size_t length; (length = LineLength(text)) <= offset && length < text.size();) {
        text.remove_prefix(length);
        offset -= length;
        ++line;
    }
    return line;
}

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Windows editors save "Unicode" text as UTF-16 with a byte-order mark; the
// INI reader takes UTF-8, so such a file is decoded first. False (with the
// line reached) when the code units do not pair up.
bool DecodeUtf16(std::string_view bytes, bool bigEndian, std::string& out, int& badLine) {
    out.clear();
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        if (i + 1 >= bytes.size()) return badLine = LineAt(out, out.size()), false;
        char32_t code = unit(i);
        if (code >= 0xDC00 && code <= 0xDFFF) return badLine = LineAt(out, out.size()), false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            const char32_t low = i + 3 < bytes.size() ? unit(i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF) return badLine = LineAt(out, out.size()), false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        AppendUtf8(out, code);
    }
    return true;
}

// Hands the text to inih line by line (its reader has fgets's contract) and
// keeps the line that inih is working on, for the handler.
struct LineSource {
    std::string_view rest;
    int line = 0;
    std::string_view current;  // without its leading blanks
    std::optional<SettingsError> error;
};

char* NextLine(char* buffer, int size, void* stream) {
    auto& source = *static_cast<LineSource*>(stream);
    if (source.rest.empty()) return nullptr;
    const std::size_t length = LineLength(source.rest);
    std::string_view line = source.rest.substr(0, length);
    source.rest.remove_prefix(length);
    ++source.line;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // inih reads an indented line as the continuation of the previous value;
    // here an indented line is an indented key, as most INI readers take it.
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    source.current = line;
    // inih would split a line longer than its buffer and read the rest as a
    // line of its own: refuse it instead. Room is kept for the line end and
    // the terminating NUL.
    const std::size_t room = static_cast<std::size_t>(size) - 2;
    if (line.size() > room) {
        if (!source.error)
            source.error = SettingsError{{},
                                         source.line,
                                         {},
                                         {},
                                         SettingsProblem::kLineTooLong,
                                         0,
                                         static_cast<long long>(room)};
        line = {};
    }
    line.copy(buffer, line.size());
    buffer[line.size()] = '\n';
    buffer[line.size() + 1] = '\0';
    return buffer;
}

// The value between double quotes after the separator of `line`, `""`
// standing for one quote; nothing when the quotes do not close or other
// text than a comment follows them.
std::optional<std::string> Unquote(std::string_view line) {
    const std::size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string_view rest = Trim(line.substr(separator + 1));
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);
    std::string value;
    for (;;) {
        const std::size_t quote = rest.find('"');
        if (quote == std::string_view::npos) return std::nullopt;
        value.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        if (!rest.starts_with('"')) break;
        value.push_back('"');
        rest.remove_prefix(1);
    }
    rest = Trim(rest);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    return value;
}

// True when `path` is a plain file (after links) that this process can open.
bool IsReadableFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    return fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
}

struct Loader {
    LineSource* source = nullptr;
    Settings settings;
    std::optional<SettingsError> error;

    // Records the first unreadable value; false tells inih the line failed.
    bool Fail(std::string_view section, std::string_view key, SettingsProblem problem,
              long long minimum = 0, long long maximum = 0) {
        if (!error)
            error = SettingsError{
                {},      source->line, std::string(section), std::string(key), problem,
                minimum, maximum};
        return false;
    }

    template <typename Int>
    bool Number(std::string_view section, std::string_view key, std::string_view text,
                long long minimum, long long maximum, Int& target) {
        long long value = 0;
        const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || end != text.data() + text.size() ||
            (fault != std::errc() && fault != std::errc::result_out_of_range))
            return Fail(section, key, SettingsProblem::kNotANumber, minimum, maximum);
        if (fault != std::errc() || value < minimum || value > maximum)
            return Fail(section, key, SettingsProblem::kOutOfRange, minimum, maximum);
        target = static_cast<Int>(value);
        return true;
    }

    bool Apply(std::string_view section, std::string_view key, std::string_view value) {
        Settings& s = settings;
        if (section == "server") {
            if (key == "address") {
                if (value.empty() || std::any_of(value.begin(), value.end(),
                                                 [](char c) { return IsBlank(c) || c == '\n'; }))
                    return Fail(section, key, SettingsProblem::kBadAddress);
                // A URL must be one the delivery can use; a plain host is
                // taken as written, as it always was.
                if (value.find("://") != std::string_view::npos &&
                    !ParseSourceAddress(value, s.serverPort))
                    return Fail(section, key, SettingsProblem::kBadAddress);
                s.serverAddress = value;
            } else if (key == "port") {
                return Number(section, key, value, 1, 65535, s.serverPort);
            } else if (key == "user") {
                s.user = value;
            } else if (key == "password") {
                s.password = value;
            } else if (key == "timeout") {
                int seconds = 0;
                if (!Number(section, key, value, 1, 3600, seconds)) return false;
                s.replyTimeoutMs = seconds * 1000;
            } else if (key == "retries") {
                return Number(section, key, value, 0, 10, s.retries);
            } else if (key == "mirrors") {
                s.mirrors.clear();
                while (!value.empty()) {
                    const std::size_t comma = std::min(value.find(','), value.size());
                    const std::string_view entry = Trim(value.substr(0, comma));
                    if (entry.empty()) {
                    } else if (!ParseSourceAddress(entry, 21)) {
                        return Fail(section, key, SettingsProblem::kBadMirror);
                    } else {
                        s.mirrors.emplace_back(entry);
                    }
                    value.remove_prefix(std::min(comma + 1, value.size()));
                }
            } else if (key == "tls") {
                if (value != "off" && value != "required")
                    return Fail(section, key, SettingsProblem::kBadTlsMode);
                s.tlsRequired = value == "required";
            } else if (key == "ca_file") {
                // A bundle that was meant but cannot be read must not quietly
                // fall back to the system's CAs.
                if (!value.empty() && !IsReadableFile(std::string(value)))
                    return Fail(section, key, SettingsProblem::kCaFileUnreadable);
                s.caFile = value;
            } else if (key == "tls_pin_sha256") {
                if (!value.empty() && !ParsePin(value))
                    return Fail(section, key, SettingsProblem::kBadPin);
                s.tlsPinSha256 = value;
            }
        } else if (section == "web") {
            if (key == "start_page") s.startPage = value;
        } else if (section == "patch") {
            if (key == "name_encoding") {
                if (!IsSupportedNameEncoding(value))
                    return Fail(section, key, SettingsProblem::kUnknownEncoding);
                s.patchNameEncoding = value;
            }
        } else if (section == "trust") {
            if (key == "public_key") {
                // A key that was meant but cannot be read must not quietly
                // turn the checks off.
                if (!value.empty() && !trust::ParsePublicKey(value))
                    return Fail(section, key, SettingsProblem::kBadPublicKey);
                s.trustPublicKey = value;
            }
        }
        // Keys and sections of other versions are left alone.
        return true;
    }
};

int OnValue(void* user, const char* section, const char* key, const char* value) {
    auto& loader = *static_cast<Loader*>(user);
    const std::string_view name = Trim(section);
    std::string text = value;
    if (text.starts_with('"')) {
        // inih has already cut the value at a " ;" inside the quotes: the
        // quoted value is read again from the whole line.
        const std::optional<std::string> unquoted = Unquote(loader.source->current);
        if (!unquoted) return loader.Fail(name, key, SettingsProblem::kBadQuotes);
        text = *unquoted;
    }
    return loader.Apply(name, key, text) ? 1 : 0;
}

// The whole file, or a problem: a missing file is no problem (every key is
// optional) and yields nothing.
std::optional<SettingsProblem> ReadFile(const std::filesystem::path& file, std::string& bytes) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return errno == ENOENT ? std::nullopt : std::optional(SettingsProblem::kCannotRead);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return SettingsProblem::kCannotRead;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got == 0) return std::nullopt;
        if (got < 0) {
            if (errno == EINTR) continue;
            return SettingsProblem::kCannotRead;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
        if (bytes.size() > kMaxFileSize) return SettingsProblem::kCannotRead;
    }
}

std::optional<SettingsError> Parse(std::string_view bytes, Loader& loader) {
    std::string decoded;
    std::string_view text = bytes;
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
        int badLine = 0;
        if (!DecodeUtf16(text.substr(2), text.starts_with("\xFE\xFF"), decoded, badLine))
            return SettingsError{{}, badLine, {}, {}, SettingsProblem::kBadUtf16, 0, 0};
        text = decoded;
    }
    if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
    // inih reads lines as C strings: a NUL would silently end a line there.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
        return SettingsError{{}, LineAt(text, nul), {}, {}, SettingsProblem::kNotText, 0, 0};

    LineSource source{text, 0, {}, std::nullopt};
    loader.source = &source;
    const int failedLine = ini_parse_stream(&NextLine, &source, &OnValue, &loader);
    // The earliest of: a line too long, an unreadable value, a line that is
    // no INI at all (inih's first failed line when it is not the value's).
    std::optional<SettingsError> first = source.error;
    const auto consider = [&first](const SettingsError& error) {
        if (!first || error.line < first->line) first = error;
    };
    if (loader.error) consider(*loader.error);
    if (failedLine > 0 && (!loader.error || loader.error->line != failedLine))
        consider(SettingsError{{}, failedLine, {}, {}, SettingsProblem::kSyntax, 0, 0});
    if (failedLine < 0 && !first)
        first = SettingsError{{}, 0, {}, {}, SettingsProblem::kCannotRead, 0, 0};
    return first;
}

}  // namespace

LoadedSettings LoadSettings(const std::filesystem::path& file) {
    LoadedSettings loaded;
    std::string bytes;
    if (const auto problem = ReadFile(file, bytes)) {
        loaded.error = SettingsError{file, 0, {}, {}, *problem, 0, 0};
        return loaded;
    }
    Loader loader;
    loaded.error = Parse(bytes, loader);
    if (loaded.error) {
        loaded.error->file = file;
    } else {
        loaded.settings = std::move(loader.settings);
    }
    return loaded;
}

}  // namespace quen
