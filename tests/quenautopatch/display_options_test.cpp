/*
 * Tests reading and writing of the display options file. ParseDisplayOptions takes the first two
 * tokens, split on any white space, into model and screenindex. Each holds at most nine characters
 * and ends in a NUL. ModeChecked and ResolutionNumber derive the mode and number from those
 * tokens. WriteDisplayOptions and FormatDisplayOptions write the flag, then CR CR LF, then the
 * number with no line end.
 */
#include "display_options.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_install_dir.h"

namespace quen {
namespace {

// Reads each token as a C string, up to its first NUL.
std::string Model(const DisplayOptionsTokens& tokens) { return tokens.model.data(); }
std::string Screen(const DisplayOptionsTokens& tokens) { return tokens.screenindex.data(); }

TEST(DisplayOptionsTokensTest, ReadsTwoTokensAcrossAnyWhiteSpace) {
    struct Case {
        std::string contents, model, screen;
    };
    // Missing tokens come back empty, and words after the second token are ignored.
    const Case cases[] = {
        {"1\r\r\n5", "1", "5"},
        {"0 7", "0", "7"},
        {" \t\v\f\r\n0\n\n  10 trailing words", "0", "10"},
        {"", "", ""},
        {" \r\n\t ", "", ""},
        {"yes", "yes", ""},
        {"00\r\r\n4k", "00", "4k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        const DisplayOptionsTokens tokens = ParseDisplayOptions(c.contents);
        EXPECT_EQ(Model(tokens), c.model);
        EXPECT_EQ(Screen(tokens), c.screen);
    }
}

TEST(DisplayOptionsTokensTest, CutsLongTokensToNineCharactersAndSkipsTheirRest) {
    const DisplayOptionsTokens tokens =
        ParseDisplayOptions("ABCDEFGHIJKLMNOP 12345678901234567890 third");
    EXPECT_EQ(Model(tokens), "ABCDEFGHI");
    EXPECT_EQ(Screen(tokens), "123456789");
    EXPECT_EQ(tokens.model.back(), '\0');
    EXPECT_EQ(tokens.screenindex.back(), '\0');
    // A token of exactly nine characters is kept whole.
    EXPECT_EQ(Screen(ParseDisplayOptions("1 -12345678")), "-12345678");
}

// Only a model token of exactly "0" leaves the mode unchecked; "00", "-0" or no token at all count
// as checked.
TEST(DisplayOptionsTokensTest, ModeIsUncheckedOnlyForExactlyZero) {
    EXPECT_FALSE(ModeChecked(ParseDisplayOptions("0 1")));
    for (const char* text : {"1", "00", "yes", "", "-0", "0x"})
        EXPECT_TRUE(ModeChecked(ParseDisplayOptions(text))) << text;
}

TEST(DisplayOptionsTokensTest, ResolutionNumberFollowsAtoi) {
    struct Case {
        const char* contents;
        int number;
    };
    // The screen token is cut to nine characters before atoi sees it, so "-99999999999" becomes
    // "-99999999", that is -99999999. "4k" stops at the letter and gives 4.
    const Case cases[] = {
        {"0 5", 5},
        {"0 10", 10},
        {"0 -3", -3},
        {"0 +7", 7},
        {"0 4k", 4},
        {"0 abc", 0},
        {"0", 0},
        {"0 007", 7},
        {"0 999999999", 999999999},
        {"0 -99999999999", -99999999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolutionNumber(ParseDisplayOptions(c.contents)), c.number) << c.contents;
}

TEST(DisplayOptionsFileTest, WritesFlagThenCrCrLfThenNumberWithoutLineEnd) {
    testing::TempInstallDir dir;
    // The file name is relative, so it lands in the temporary folder as wm.opt.
    WriteDisplayOptions(kDisplayOptionsFileName, false, 0);
    EXPECT_EQ(dir.read("wm.opt"), std::string("0\r\r\n0"));
    WriteDisplayOptions(kDisplayOptionsFileName, true, 10);
    EXPECT_EQ(dir.read("wm.opt"), std::string("1\r\r\n10"));
    EXPECT_EQ(FormatDisplayOptions(true, 5), std::string("\x31\x0D\x0D\x0A\x35"));
}

TEST(DisplayOptionsFileTest, MissingFileReadsAsNothingAndUnwritableFileIsLeftAlone) {
    testing::TempInstallDir dir;
    EXPECT_FALSE(ReadDisplayOptions(kDisplayOptionsFileName).has_value());
    dir.write("wm.opt", "1\r\r\n5");
    ASSERT_TRUE(ReadDisplayOptions(kDisplayOptionsFileName).has_value());
    EXPECT_EQ(Screen(*ReadDisplayOptions(kDisplayOptionsFileName)), "5");

    // A folder where the file should be: it cannot be opened for writing.
    std::filesystem::create_directory(dir.path() / "blocked");
    // Writing where a folder stands must fail quietly and leave the folder in place.
    WriteDisplayOptions(dir.path() / "blocked", true, 3);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blocked"));
}

}  // namespace
}  // namespace quen
