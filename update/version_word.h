#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quen {

// A version word holds at most this many bytes. Words are compared whole, so
// a longer word is refused rather than cut: two versions that differ only
// after the cut would otherwise count as equal.
inline constexpr std::size_t kMaxVersionWord = 64;

// The first white-space-delimited word of `text`, after a UTF-8 byte-order
// mark at its start. Empty when the text holds no word. At most
// kMaxVersionWord + 1 bytes are kept, enough to tell that a word is too long
// without holding a file's worth of it.
std::string ParseVersionWord(std::string_view text);

// The version word of the file at `path`, as ParseVersionWord reads it, or
// nothing when the file cannot be opened for reading.
std::optional<std::string> ReadVersionWord(const std::filesystem::path& path);

// True when `word` can be compared as a version word: at most kMaxVersionWord
// bytes of well-formed UTF-8 without control characters (C0, DEL, C1). The
// empty word is readable; it stands for a version file without a word.
bool IsReadableVersionWord(std::string_view word);

// True when `word` can name a file in the installation folder as "<word>.zip":
// readable and not empty, no '/' or '\\', no "..", no leading '.'.
bool IsSafeVersionWord(std::string_view word);

}  // namespace quen
