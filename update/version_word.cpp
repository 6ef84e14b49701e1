#include "version_word.h"

#include <cstdio>
#include <memory>

namespace quen {
namespace {

// The white space that a "%s" conversion skips and stops at (C locale).
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string ParseVersionWord(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    std::string word;
    for (; i < text.size() && !IsSpace(static_cast<unsigned char>(text[i])); ++i) {
        if (word.size() == kMaxVersionWord) break;
        word.push_back(text[i]);
    }
    return word;
}

std::optional<std::string> ReadVersionWord(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "r"),
                                                            &std::fclose);
    if (!file) return std::nullopt;
    int c = std::getc(file.get());
    while (c != EOF && IsSpace(c)) c = std::getc(file.get());
    std::string word;
    while (c != EOF && !IsSpace(c) && word.size() < kMaxVersionWord) {
        word.push_back(static_cast<char>(c));
        c = std::getc(file.get());
    }
    return word;
}

bool IsSafeVersionWord(std::string_view word) {
    if (word.empty() || word.front() == '.') return false;
    if (word.find("..") != std::string_view::npos) return false;
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace quen
