/*
 * Turns a decoded entry name into a path relative to the installation folder, and converts CP437
 * bytes to UTF-8 for the name decoder. MapEntryPath treats '/' and '\' alike, drops trailing
 * separators, a network or long-path prefix, a drive letter and leading separators, then resolves
 * '.' and '..' against the parts kept so far. The parts are joined with '/', so names differing
 * only in such noise map to one path.
 */
#include "entry_path.h"

#include <vector>

namespace quen {

// Each error has a fixed name; a value outside the enum yields "unknown".
const char* EntryPathErrorName(EntryPathError error) {
    switch (error) {
        case EntryPathError::kOk:
            return "ok";
        case EntryPathError::kEscapesFolder:
            return "escapes-folder";
        case EntryPathError::kInvalidName:
            return "invalid-name";
        case EntryPathError::kUndecodable:
            return "undecodable-name";
    }
    return "unknown";
}

namespace {

// Code page 437, bytes 0x80 to 0xff, as Unicode code points. The lower half
// is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes one to three bytes; that covers every input, since each is a byte below 0x80 or a
// char16_t from the table.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Only the text is lowered, so each prefix must be spelled in lower case, as the ones below are.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string Cp437ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Bytes below 0x80 pass through unchanged; each higher byte is looked up in kCp437High at
    // offset b - 0x80.
    for (unsigned char b : bytes) AppendUtf8(out, b < 0x80 ? char32_t(b) : kCp437High[b - 0x80]);
    return out;
}

bool EndsWithSeparator(std::string_view name) { return !name.empty() && IsSeparator(name.back()); }

EntryPathError MapEntryPath(std::string_view name, std::string& relative) {
    relative.clear();
    // A NUL byte would cut the name short for any C call that takes it, so such a name is refused
    // outright.
    if (name.find('\0') != std::string_view::npos) return EntryPathError::kInvalidName;

    while (!name.empty() && IsSeparator(name.back())) name.remove_suffix(1);

    // Network and long-path prefixes, longest first; `/` counts as `\`.
    std::string normal(name);
    for (char& c : normal)
        if (c == '/') c = '\\';
    std::string_view rest = normal;
    // Example: "\\?\UNC\host\f" loses "\\?\UNC\" and becomes "host\f"; "\\host\f" loses "\\"; only
    // the first match is removed.
    for (std::string_view prefix : {R"(\\?\unc\)", R"(\\?\)", R"(\\)"}) {
        if (StartsWithNoCase(rest, prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    // Example: "C:\..\x" loses "C:", then its leading separator, and its ".." finds no part to
    // drop, so it is refused as escaping the folder.
    if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == ':') rest.remove_prefix(2);
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);

    std::vector<std::string_view> parts;
    while (!rest.empty()) {
        const std::size_t cut = rest.find('\\');
        const std::string_view part = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        // Empty parts from doubled separators and '.' are skipped: "a/./b/../c/" maps to "a/c".
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return EntryPathError::kEscapesFolder;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) relative.push_back('/');
        relative.append(parts[i]);
    }
    // An empty name, or one made only of separators, prefixes and dots, gives an empty path with
    // kOk.
    return EntryPathError::kOk;
}

}  // namespace quen
