#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quen {

// A version word holds at most this many characters; longer words are cut.
inline constexpr std::size_t kMaxVersionWord = 12;

// The first white-space-delimited word of `text`, cut to kMaxVersionWord
// characters; empty when the text holds no word.
std::string ParseVersionWord(std::string_view text);

// The version word of the file at `path`, or nothing when the file cannot be
// opened for reading.
std::optional<std::string> ReadVersionWord(const std::filesystem::path& path);

// True when `word` can name a file in the installation folder as "<word>.zip":
// not empty, no '/' or '\\', no "..", no leading '.', no control character.
bool IsSafeVersionWord(std::string_view word);

}  // namespace quen
