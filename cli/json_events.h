#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quen::cli {

// `text` as a JSON string, quotes included. Control characters are escaped
// and bytes that are not UTF-8 become U+FFFD, so every line stays valid
// JSON whatever a server or an archive's entry names hold.
std::string JsonString(std::string_view text);

// Builds one event object: {"event":"<name>", ...} without a line end.
class JsonObject {
public:
    explicit JsonObject(std::string_view event);
    JsonObject& add(std::string_view key, std::string_view value);
    JsonObject& add(std::string_view key, const char* value) {
        return add(key, std::string_view(value));
    }
    JsonObject& add(std::string_view key, std::int64_t value);
    JsonObject& add(std::string_view key, int value) { return add(key, std::int64_t(value)); }
    std::string str() const { return text_ + "}"; }

private:
    std::string text_;
};

}  // namespace quen::cli
