#include "display_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quen {
namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the next token through `next` (returns EOF at the end) into `token`,
// keeping its first nine characters and skipping the rest.
template <typename Next>
void ReadToken(Next& next, std::array<char, 10>& token) {
    int c = next();
    while (c != EOF && IsSpace(c)) c = next();
    std::size_t length = 0;
    while (c != EOF && !IsSpace(c)) {
        if (length + 1 < token.size()) token[length++] = static_cast<char>(c);
        c = next();
    }
    token[length] = '\0';
}

template <typename Next>
DisplayOptionsTokens ReadTokens(Next next) {
    DisplayOptionsTokens tokens;
    ReadToken(next, tokens.model);
    ReadToken(next, tokens.screenindex);
    return tokens;
}

}  // namespace

DisplayOptionsTokens ParseDisplayOptions(std::string_view contents) {
    std::size_t at = 0;
    return ReadTokens([&]() -> int {
        return at < contents.size() ? static_cast<unsigned char>(contents[at++]) : EOF;
    });
}

std::optional<DisplayOptionsTokens> ReadDisplayOptions(const std::filesystem::path& file) {
    // A folder of that name opens here but holds no options.
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) return std::nullopt;
    File in(std::fopen(file.c_str(), "rb"));
    if (!in) return std::nullopt;
    return ReadTokens([&] { return std::fgetc(in.get()); });
}

bool ModeChecked(const DisplayOptionsTokens& tokens) {
    return std::strcmp(tokens.model.data(), "0") != 0;
}

int ResolutionNumber(const DisplayOptionsTokens& tokens) {
    // Nine characters at most: atoi cannot overflow.
    return std::atoi(tokens.screenindex.data());
}

std::string FormatDisplayOptions(bool checked, int resolutionNumber) {
    // CR CR LF: the line end as the game has always found it in this file.
    return std::string(checked ? "1" : "0") + "\r\r\n" + std::to_string(resolutionNumber);
}

void WriteDisplayOptions(const std::filesystem::path& file, bool checked, int resolutionNumber) {
    File out(std::fopen(file.c_str(), "wb"));
    if (!out) return;
    const std::string bytes = FormatDisplayOptions(checked, resolutionNumber);
    std::fwrite(bytes.data(), 1, bytes.size(), out.get());
}

}  // namespace quen
