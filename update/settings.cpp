#include "settings.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace quen {
namespace {

std::string_view Trim(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

template <typename Int>
void ParseNumber(std::string_view text, Int minimum, Int maximum, Int& target) {
    Int value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= minimum &&
        value <= maximum) {
        target = value;
    }
}

void Apply(Settings& settings, std::string_view section, std::string_view key,
           std::string_view value) {
    if (section == "server") {
        if (key == "address") settings.serverAddress = value;
        if (key == "port") ParseNumber<std::uint16_t>(value, 1, 65535, settings.serverPort);
        if (key == "user") settings.user = value;
        if (key == "password") settings.password = value;
        if (key == "retries") ParseNumber(value, 0, 100, settings.retries);
        if (key == "mirrors") {
            settings.mirrors.clear();
            while (!value.empty()) {
                const auto comma = value.find(',');
                const std::string_view entry = Trim(value.substr(0, comma));
                if (!entry.empty()) settings.mirrors.emplace_back(entry);
                if (comma == std::string_view::npos) break;
                value.remove_prefix(comma + 1);
            }
        }
        if (key == "timeout") {
            int seconds = settings.replyTimeoutMs / 1000;
            ParseNumber(value, 1, 3600, seconds);
            settings.replyTimeoutMs = seconds * 1000;
        }
    } else if (section == "web") {
        if (key == "start_page") settings.startPage = value;
    }
}

}  // namespace

Settings LoadSettings(const std::filesystem::path& file) {
    Settings settings;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        std::string_view text = Trim(line);
        if (text.empty() || text.front() == ';' || text.front() == '#') continue;
        if (text.front() == '[') {
            const auto close = text.find(']');
            section = close == std::string_view::npos ? "" : Trim(text.substr(1, close - 1));
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        Apply(settings, section, Trim(text.substr(0, equals)), Trim(text.substr(equals + 1)));
    }
    return settings;
}

}  // namespace quen
