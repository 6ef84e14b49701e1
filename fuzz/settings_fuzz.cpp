// The settings file: any bytes give either settings within their ranges or an
// error that points at a line of the file, and never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "messages.h"
#include "settings.h"

namespace {

const std::string& ScratchPath() { return FuzzScratchPath("quen-fuzz-settings"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(ScratchPath().c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    const quen::LoadedSettings loaded = quen::LoadSettings(ScratchPath());
    if (loaded.error) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        // Line ends of any kind, and UTF-16 spends at least two bytes a line.
        const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n') +
                                            std::count(text.begin(), text.end(), '\r') + 1);
        FUZZ_CHECK(loaded.error->line >= 0 && loaded.error->line <= lines);
        FUZZ_CHECK(!quen::SettingsErrorText(*loaded.error).empty());
        return 0;
    }
    const quen::Settings& s = loaded.settings;
    FUZZ_CHECK(s.serverPort >= 1);
    FUZZ_CHECK(s.replyTimeoutMs >= 1000 && s.replyTimeoutMs <= 3600 * 1000);
    FUZZ_CHECK(s.retries >= 0 && s.retries <= 10);
    FUZZ_CHECK(!s.serverAddress.empty());
    FUZZ_CHECK(s.serverAddress.find_first_of(" \t\r\n") == std::string::npos);
    for (const std::string& mirror : s.mirrors)
        FUZZ_CHECK(!mirror.empty() && mirror.find(',') == std::string::npos);
    return 0;
}
