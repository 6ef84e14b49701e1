/*
 * Builds JSON event lines by hand. JsonString checks the text one UTF-8 sequence at a time,
 * copying valid multibyte sequences and escaping single bytes. JsonObject keeps an unclosed object
 * text, appending key and value pairs that str closes. Keys pass through JsonString just like
 * string values.
 */
#include "json_events.h"

#include <cstdio>

namespace quen::cli {
namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0. Overlong
// forms, surrogates and code points past U+10FFFF are not valid.
std::size_t Utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // text must not be empty; JsonString's loop only calls this on a non-empty text.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // E0, ED, F0 and F4 narrow this range to reject overlong forms, surrogates and values past
    // U+10FFFF. For example, ED 9F BF passes, while ED A0 80 fails because A0 is above 9F.
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes 80 to BF, C0, C1 and F5 to FF cannot start a sequence.
        return 0;
    }
    // A sequence cut short by the end of text counts as invalid, not as a shorter one.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text.front());
        const std::size_t length = Utf8SequenceLength(text);
        // Each step replaces only one bad byte. A text ending in E4 B8 gives two U+FFFD: first E4
        // fails as a cut-short sequence, then B8 fails as a lead byte.
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            out.append(text.substr(0, length));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

// text_ never holds the closing brace, so add can keep appending; str adds the brace to a copy.
JsonObject::JsonObject(std::string_view event) : text_("{\"event\":" + JsonString(event)) {}

JsonObject& JsonObject::add(std::string_view key, std::string_view value) {
    text_ += ',' + JsonString(key) + ':' + JsonString(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view key, std::int64_t value) {
    // Numbers go in unquoted, as the decimal text from to_string.
    text_ += ',' + JsonString(key) + ':' + std::to_string(value);
    return *this;
}

}  // namespace quen::cli
