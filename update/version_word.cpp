#include "version_word.h"

#include <cstdio>
#include <memory>

namespace quen {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The white space that a "%s" conversion skips and stops at (C locale).
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decodes the UTF-8 sequence at the start of `text` into `code` and returns
// its length, or 0 when it is not the shortest well-formed encoding of a
// scalar value (stray continuation bytes, overlong forms, surrogates, beyond
// U+10FFFF, cut short).
std::size_t DecodeUtf8(std::string_view text, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool IsControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

std::string ParseVersionWord(std::string_view text) {
    if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
    std::size_t i = 0;
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    std::string word;
    for (; i < text.size() && !IsSpace(static_cast<unsigned char>(text[i])); ++i) {
        if (word.size() > kMaxVersionWord) break;
        word.push_back(text[i]);
    }
    return word;
}

std::optional<std::string> ReadVersionWord(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"),
                                                            &std::fclose);
    if (!file) return std::nullopt;
    // The first bytes are held back until it is known whether they are the
    // byte-order mark; then the file is read as ParseVersionWord reads text,
    // however much white space precedes the word.
    std::string start;
    for (int c; start.size() < kUtf8ByteOrderMark.size() && (c = std::getc(file.get())) != EOF;)
        start.push_back(static_cast<char>(c));
    std::size_t pending = start == kUtf8ByteOrderMark ? start.size() : 0;
    const auto next = [&]() -> int {
        if (pending < start.size()) return static_cast<unsigned char>(start[pending++]);
        return std::getc(file.get());
    };
    int c = next();
    while (c != EOF && IsSpace(c)) c = next();
    std::string word;
    while (c != EOF && !IsSpace(c) && word.size() <= kMaxVersionWord) {
        word.push_back(static_cast<char>(c));
        c = next();
    }
    return word;
}

bool IsReadableVersionWord(std::string_view word) {
    if (word.size() > kMaxVersionWord) return false;
    while (!word.empty()) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(word, code);
        if (length == 0 || IsControl(code)) return false;
        word.remove_prefix(length);
    }
    return true;
}

bool IsSafeVersionWord(std::string_view word) {
    if (!IsReadableVersionWord(word)) return false;
    if (word.empty() || word.front() == '.') return false;
    if (word.find("..") != std::string_view::npos) return false;
    return word.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace quen
