// The wm.opt reader: the same tokens from text and from a file, each at most
// nine characters; and what the launcher writes reads back the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "display_options.h"
#include "fuzz_check.h"

namespace {

const std::string& ScratchPath() { return FuzzScratchPath("quen-fuzz-wm"); }

// Equal when both token arrays, model and screenindex, compare equal.
bool SameTokens(const quen::DisplayOptionsTokens& a, const quen::DisplayOptionsTokens& b) {
    return a.model == b.model && a.screenindex == b.screenindex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const quen::DisplayOptionsTokens tokens = quen::ParseDisplayOptions(text);
    // Every token must end in a null whatever the input, so it can be read as a C string.
    FUZZ_CHECK(tokens.model.back() == '\0' && tokens.screenindex.back() == '\0');

    // When the scratch file cannot be opened, only the file check is skipped.
    if (std::FILE* file = std::fopen(ScratchPath().c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
        // The file holds exactly the input's bytes, so it must read and give the tokens parsed
        // from the text.
        const auto fromFile = quen::ReadDisplayOptions(ScratchPath());
        FUZZ_CHECK(fromFile.has_value());
        FUZZ_CHECK(SameTokens(*fromFile, tokens));
    }

    const bool checked = quen::ModeChecked(tokens);
    const int number = quen::ResolutionNumber(tokens);
    const std::string written = quen::FormatDisplayOptions(checked, number);
    const quen::DisplayOptionsTokens again = quen::ParseDisplayOptions(written);
    FUZZ_CHECK(quen::ModeChecked(again) == checked);
    // The number reads back only when its decimal text fits a token; e.g. -123456789 has ten
    // characters and is not checked.
    if (std::to_string(number).size() <= 9) FUZZ_CHECK(quen::ResolutionNumber(again) == number);
    return 0;
}
