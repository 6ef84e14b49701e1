// The version word: read from text and from a file alike, at most one byte
// more than a word may hold, no white space; a word called safe names a plain
// file and is readable.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "version_word.h"

namespace {

const std::string& ScratchPath() { return FuzzScratchPath("quen-fuzz-version"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string word = quen::ParseVersionWord(text);
    FUZZ_CHECK(word.size() <= quen::kMaxVersionWord + 1);
    FUZZ_CHECK(word.find_first_of(" \t\n\v\f\r") == std::string::npos);

    if (std::FILE* file = std::fopen(ScratchPath().c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
        const auto fromFile = quen::ReadVersionWord(ScratchPath());
        FUZZ_CHECK(fromFile.has_value());
        FUZZ_CHECK(*fromFile == word);
    }

    if (quen::IsSafeVersionWord(word)) {
        FUZZ_CHECK(quen::IsReadableVersionWord(word));
        FUZZ_CHECK(word.size() <= quen::kMaxVersionWord);
        FUZZ_CHECK(!word.empty() && word.front() != '.');
        FUZZ_CHECK(word.find_first_of("/\\") == std::string::npos);
        FUZZ_CHECK(word.find("..") == std::string::npos);
        FUZZ_CHECK(word.find('\0') == std::string::npos);
    }
    return 0;
}
