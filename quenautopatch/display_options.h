#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quen {

// wm.opt: the game's display options, which the launcher carries unchanged
// from start-up to each press of Start. Two white-space separated tokens, the
// mode flag and the resolution number; written as "0|1" CR CR LF number.
inline constexpr const char* kDisplayOptionsFileName = "wm.opt";

// The resolution list's texts, in the order they are added. The list is
// sorted, so the number in the file is the position in sorted order (1-based).
inline constexpr std::array<const char*, 10> kResolutionTexts = {
    "800*600",  "1024*768", "1152*864", "1280*768",  "1280*800",
    "1366*768", "1400*900", "1600*900", "1920*1080", "1920*1200",
};

// The two tokens as read, each cut to nine characters (the rest of a longer
// token is skipped). A token that the file does not hold stays empty.
struct DisplayOptionsTokens {
    std::array<char, 10> model{};
    std::array<char, 10> screenindex{};
};

// Tokens of an options file's contents.
DisplayOptionsTokens ParseDisplayOptions(std::string_view contents);

// Tokens of the file, or nothing when it cannot be opened for reading.
std::optional<DisplayOptionsTokens> ReadDisplayOptions(const std::filesystem::path& file);

// Every mode token but exactly "0" means checked (an empty one too).
bool ModeChecked(const DisplayOptionsTokens& tokens);

// The resolution number: the leading decimal number of the second token after
// an optional sign, 0 when there is none.
int ResolutionNumber(const DisplayOptionsTokens& tokens);

// The file's bytes: "1" or "0", CR CR LF, the number in decimal.
std::string FormatDisplayOptions(bool checked, int resolutionNumber);

// Rewrites the file whole; a file that cannot be opened is left alone.
void WriteDisplayOptions(const std::filesystem::path& file, bool checked, int resolutionNumber);

}  // namespace quen
