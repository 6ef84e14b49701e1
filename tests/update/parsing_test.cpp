// Reply codes, PASV and SIZE replies, version words: tables of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ftp_control.h"
#include "ftp_download.h"
#include "version_word.h"

namespace quen {
namespace {

TEST(ReplyCode, ReadsTheLeadingNumber) {
    const struct {
        const char* reply;
        int code;
    } cases[] = {
        {"331 Password required\n", 331},
        {"200", 200},
        {"  220 hi\n", 220},
        {"230-Welcome\n230 ok\n", 230},
        {"hello\n", 0},
        {"", 0},
        {"-5 odd\n", -5},
        {"99999999999999\n", 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseReplyCode(c.reply), c.code) << c.reply;
}

TEST(PassiveReply, ParsesLooselyAndChecksBounds) {
    const struct {
        const char* reply;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"227 Entering Passive Mode (10,0,0,5,19,137)\n", 5001},
        {"227 Entering Passive Mode (127,0,0,1,255,255).\n", 65535},
        {"227 Entering Passive Mode ( 127, 0, 0, 1, 4, 1 )\n", 1025},
        {"227 Entering Passive Mode 127,0,0,1,4,2\n", 1026},
        {"227 =127,0,0,1,0,1\n", 1},
        {"500 Unknown command\n", std::nullopt},
        {"227 Entering Passive Mode (127,0,0,1,4)\n", std::nullopt},
        {"227 Entering Passive Mode (256,0,0,1,4,1)\n", std::nullopt},
        {"227 Entering Passive Mode (127,0,0,1,256,1)\n", std::nullopt},
        {"227 Entering Passive Mode (127,0,0,1,0,0)\n", std::nullopt},
        {"227 Entering Passive Mode (127,0,0,1,99999999999999999999,1)\n", std::nullopt},
        {"227 Entering Passive Mode (a,b,c,d,e,f)\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = ParsePassiveReply(c.reply);
        ASSERT_EQ(parsed.has_value(), c.port.has_value()) << c.reply;
        if (parsed) {
            EXPECT_EQ(parsed->port, *c.port) << c.reply;
        }
    }
    const auto parsed = ParsePassiveReply("227 Entering Passive Mode (10,0,0,5,19,137)\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host[0], 10);
    EXPECT_EQ(parsed->host[3], 5);
}

TEST(SizeReply, ReadsTheSecondWordOfA213Reply) {
    const struct {
        const char* reply;
        std::int64_t size;
    } cases[] = {
        {"213 10240\n", 10240},
        {"213 3221225472\n", 3221225472LL},  // beyond 32 bits
        {"213 12abc\n", 12},
        {"213\n", 0},
        {"213 \n", 0},
        {"550 SIZE not allowed in ASCII mode.\n", 0},
        {"550 1.0.3.zip: No such file or directory\n", 0},
        {"213 99999999999999999999999\n", 0},
        {"500 Unknown command\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseSizeReply(c.reply), c.size) << c.reply;
}

TEST(VersionWord, IsTheFirstWordCutToTwelveCharacters) {
    const struct {
        const char* text;
        const char* word;
    } cases[] = {
        {"1.0.3\n", "1.0.3"},
        {"\n\n  \t1.0.3 extra words\n", "1.0.3"},
        {"1.0.3 1.0.4\n", "1.0.3"},
        {"", ""},
        {" \r\n\t", ""},
        {"123456789012", "123456789012"},
        {"1234567890123456789 next", "123456789012"},
        {"v2\r\n", "v2"},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseVersionWord(c.text), c.word) << c.text;
}

TEST(VersionWord, SafeOnlyWhenItIsAPlainFileName) {
    const struct {
        const char* word;
        bool safe;
    } cases[] = {
        {"1.0.3", true}, {"v2_beta-1", true}, {"", false},      {"../x", false},
        {"a/b", false},  {"a\\b", false},     {"..", false},    {".hidden", false},
        {"1..3", false}, {"a\x01", false},    {"a\x7f", false}, {"1.0.3.", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeVersionWord(c.word), c.safe) << c.word;
}

}  // namespace
}  // namespace quen
