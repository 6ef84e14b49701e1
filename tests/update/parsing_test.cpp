// Reply codes, PASV and SIZE replies, version words: tables of cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "delivery.h"
#include "ftp_control.h"
#include "ftp_download.h"
#include "temp_install_dir.h"
#include "version_word.h"

namespace quen {
namespace {

using testing::TempInstallDir;

// Leading spaces are skipped, and only the first line's number counts. Text without a number gives
// 0, a minus sign is read, and an overflowing number is clamped to 2147483647.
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

// The port is p1*256+p2, for example 19*256+137 = 5001 and 4*256+1 = 1025. Parentheses and spaces
// are optional. A number above 255, fewer than six numbers, non-digits, port 0 or a reply other
// than 227 gives no value.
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
    // The four host bytes are kept in reply order: 10,0,0,5 gives host[0] = 10 and host[3] = 5.
    const auto parsed = ParsePassiveReply("227 Entering Passive Mode (10,0,0,5,19,137)\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host[0], 10);
    EXPECT_EQ(parsed->host[3], 5);
}

// Digits are read up to the first non-digit, so "12abc" gives 12, and 3221225472 needs 64 bits.
// Any non-213 reply, a missing number or an overflow gives 0.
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

// The character after "(" must appear three times before the port and once after it, and it cannot
// be a digit. Port 0 or above 65535 is refused, as is any reply that is not 229.
TEST(ExtendedPassiveReply, ReadsThePortBetweenItsDelimiters) {
    const struct {
        const char* reply;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", 6446},
        {"229 ok (!!!21!)", 21},
        {"229 (|||65535|)", 65535},
        {"229 (|||0|)", std::nullopt},
        {"229 (|||65536|)", std::nullopt},
        {"229 (||6446|)", std::nullopt},   // two delimiters
        {"229 (|||6446!)", std::nullopt},  // mixed delimiters
        {"229 (|||6446|", std::nullopt},   // unclosed
        {"229 (|||abc|)", std::nullopt},
        {"229 (1116446|)", std::nullopt},  // a digit cannot delimit
        {"229 Entering Extended Passive Mode", std::nullopt},
        {"500 (|||6446|)", std::nullopt},      // only a 229 reply
        {"229 (|2|::1|6446|)", std::nullopt},  // no address is taken from the reply
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseExtendedPassiveReply(c.reply), c.port) << c.reply;
    }
}

// Only a 213 reply with at least 14 digits gives a time; any fraction after it is kept.
TEST(ModifiedReply, ReadsATimeOfA213Reply) {
    const struct {
        const char* reply;
        const char* time;
    } cases[] = {
        {"213 20260101120000\r\n", "20260101120000"},
        {"213 20260101120000.123\r\n", "20260101120000.123"},
        {"213 2026\r\n", ""},
        {"550 No such file\r\n", ""},
        {"502 MDTM not implemented\r\n", ""},
        {"213 ", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseModifiedReply(c.reply), c.time) << c.reply;
    }
}

// Surrounding spaces are trimmed, and 88 is the default port. An unbracketed IPv6 text is taken
// whole as the host with the default port. A port of 0, above 65535 or empty is refused, as is a
// bracket not closed or not followed by a colon.
TEST(ServerEndpoint, ReadsHostsPortsAndBracketedIpv6) {
    const struct {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> endpoint;
    } cases[] = {
        {"mirror.example", std::pair<std::string, std::uint16_t>{"mirror.example", 88}},
        {" 10.0.0.7:2121 ", std::pair<std::string, std::uint16_t>{"10.0.0.7", 2121}},
        {"[::1]", std::pair<std::string, std::uint16_t>{"::1", 88}},
        {"[2001:db8::5]:21", std::pair<std::string, std::uint16_t>{"2001:db8::5", 21}},
        {"2001:db8::5", std::pair<std::string, std::uint16_t>{"2001:db8::5", 88}},
        {"host:0", std::nullopt},
        {"host:70000", std::nullopt},
        {"host:", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]21", std::nullopt},
        {"[]:21", std::nullopt},
        {":21", std::nullopt},
        {"", std::nullopt},
        {"two words", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto endpoint = ParseServerEndpoint(c.text, 88);
        ASSERT_EQ(endpoint.has_value(), c.endpoint.has_value()) << c.text;
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->host, c.endpoint->first) << c.text;
        EXPECT_EQ(endpoint->port, c.endpoint->second) << c.text;
    }
}

TEST(VersionWord, IsTheWholeFirstWord) {
    // The longest word a version may hold; the last case shows what happens past it.
    const std::string longest(kMaxVersionWord, '7');
    const struct {
        std::string text;
        std::string word;
    } cases[] = {
        {"1.0.3\n", "1.0.3"},
        {"\n\n  \t1.0.3 extra words\n", "1.0.3"},
        {"1.0.3 1.0.4\n", "1.0.3"},
        {"", ""},
        {" \r\n\t", ""},
        {"1.0.2-hotfix1\r\n", "1.0.2-hotfix1"},
        {"v2\r\n", "v2"},
        // The byte-order mark that Windows editors write is not part of it.
        {"\xEF\xBB\xBF"
         "1.0.3\r\n",
         "1.0.3"},
        {"\xEF\xBB\xBF \r\n1.0.3", "1.0.3"},
        {"\xEF\xBB\xBF", ""},
        {"\xEF\xBB"
         "1.0.3",
         "\xEF\xBB"
         "1.0.3"},                                   // not a whole mark: part of the word
        {"1.0.3\xEF\xBB\xBF", "1.0.3\xEF\xBB\xBF"},  // only at the start
        {longest + "\n", longest},
        // One byte more than a word may hold is kept, so that it is refused.
        {longest + "89 next", longest + "8"},
    };
    // Each text is checked twice, parsed from memory and read from a file, and both must give the
    // same word.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseVersionWord(c.text), c.word) << c.text;
        TempInstallDir dir;
        dir.write("version", c.text);
        EXPECT_EQ(ReadVersionWord("version"), c.word) << c.text;
    }
}

// Readable means at most kMaxVersionWord bytes of well-formed UTF-8 with no C0, DEL or C1
// controls. U+009F is the last byte sequence refused and U+00A0 the first accepted after them.
TEST(VersionWord, ReadableWhenShortWellFormedUtf8WithoutControls) {
    const struct {
        std::string word;
        bool readable;
    } cases[] = {
        {"", true},
        {"1.0.3", true},
        {"版本1.0.3", true},
        {"1.0.3-\xF0\x9F\x98\x80", true},  // beyond the basic plane
        {std::string(kMaxVersionWord, 'a'), true},
        {std::string(kMaxVersionWord + 1, 'a'), false},
        {"1.0\xC0\xAF", false},          // overlong '/'
        {"1.0\xE0\x80\xAF", false},      // overlong '/' in three bytes
        {"1.0\xED\xA0\x80", false},      // a surrogate
        {"1.0\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"1.0\xE7\x89", false},          // cut short
        {"1.0\x80", false},              // a stray continuation byte
        {"1.0\xFF", false},
        {"1.0\xA6\xE5", false},  // Big5, not UTF-8
        {"1.0\x01", false},
        {"1.0\x7F", false},
        {"1.0\xC2\x85", false},  // NEL, a C1 control
        {"1.0\xC2\x9F", false},  // the last C1 control
        {"1.0\xC2\xA0", true},   // the first character after them
    };
    for (const auto& c : cases) EXPECT_EQ(IsReadableVersionWord(c.word), c.readable) << c.word;
}

// Safe means readable, not empty, with no slash or backslash, no leading dot and no "..". A
// trailing dot alone is allowed.
TEST(VersionWord, SafeOnlyWhenItIsAPlainFileName) {
    const struct {
        std::string word;
        bool safe;
    } cases[] = {
        {"1.0.3", true},      {"v2_beta-1", true}, {"", false},
        {"../x", false},      {"a/b", false},      {"a\\b", false},
        {"..", false},        {".hidden", false},  {"1..3", false},
        {"a\x01", false},     {"a\x7f", false},    {"1.0.3.", true},
        {"a\xC2\x85", false}, {"a\xFF", false},    {std::string(kMaxVersionWord + 1, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeVersionWord(c.word), c.safe) << c.word;
}

}  // namespace
}  // namespace quen
