/*
 * Converts between bytes and standard base64 text. Decoding shifts each digit's six bits into an
 * accumulator and emits a byte whenever eight or more are held, then rejects the text if any
 * leftover bits are nonzero. Encoding packs up to three bytes into a 24-bit group and writes four
 * digits, padding a short last group with '='.
 */
#include "base64.h"

namespace quen::trust {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // One or two trailing '=' are counted as padding; a third '=', or an '=' anywhere else, is
    // left among the digits, where Value returns -1 and the text is rejected.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t digits = text.size() - padding;
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int bitCount = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int value = Value(text[i]);
        if (value < 0) return std::nullopt;  // also an '=' before the end
        bits = (bits << 6) | unsigned(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<unsigned char>(bits >> bitCount));
            // Only the bits not yet emitted are kept, so the accumulator never holds more than 13
            // bits. For example, "QQ==" emits 65 and leaves 0, but "QR==" leaves 1 and fails the
            // zero-fill check below.
            bits &= (1u << bitCount) - 1;
        }
    }
    // What is left over must be the zero fill of the last group.
    if (bits != 0) return std::nullopt;
    return bytes;
}

std::string EncodeBase64(const unsigned char* bytes, std::size_t size) {
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        // The last group may hold one or two bytes. One byte 0x41 gives group 0x410000, digits 16
        // and 16, and the text "QQ==".
        const std::size_t n = size - i < 3 ? size - i : 3;
        unsigned group = unsigned(bytes[i]) << 16;
        if (n > 1) group |= unsigned(bytes[i + 1]) << 8;
        if (n > 2) group |= unsigned(bytes[i + 2]);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        text += n > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace quen::trust
