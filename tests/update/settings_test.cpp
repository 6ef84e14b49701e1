// The settings file: the INI rules of inih (comments after values, a
// byte-order mark, quoted values), UTF-16 files, and an error that names the
// file, the line and the key for every value that cannot be used.
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "messages.h"
#include "temp_install_dir.h"

namespace quen {
namespace {

using testing::TempInstallDir;

// The file is opened in binary so CRLF line ends reach the loader untouched. A path that cannot be
// opened yields an empty string.
std::string ReadSourceFile(const std::string& relative) {
    std::ifstream in(std::filesystem::path(QUEN_SOURCE_DIR) / relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The INI block of the README's configuration section, as it stands there.
std::string ReadmeExample() {
    const std::string readme = ReadSourceFile("README.md");
    // Only the first "```ini" fence after the Configuration heading is used, and it runs up to the
    // next "```".
    const std::size_t section = readme.find("## Configuration");
    const std::string fence = "```ini\n";
    const std::size_t start = readme.find(fence, section);
    const std::size_t end = readme.find("```", start + fence.size());
    // The search from start + fence.size() can wrap when start is npos, so every position is
    // checked here before substr.
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos)
        return {};
    return readme.substr(start + fence.size(), end - start - fence.size());
}

// Writes the settings file into the temporary install directory and loads it. LoadSettings takes
// no path, so it finds the file through that directory.
LoadedSettings Load(const TempInstallDir& dir, const std::string& text) {
    dir.write(kSettingsFileName, text);
    return LoadSettings();
}

// With no file there is no error, and every field keeps its built-in default.
TEST(Settings, AbsentFileGivesDefaults) {
    TempInstallDir dir;
    const LoadedSettings loaded = LoadSettings();
    EXPECT_FALSE(loaded.error);
    const Settings& settings = loaded.settings;
    EXPECT_EQ(settings.serverAddress, "127.0.0.1");
    EXPECT_EQ(settings.serverPort, 88);
    EXPECT_EQ(settings.replyTimeoutMs, 30000);
    EXPECT_EQ(settings.retries, 3);
    EXPECT_TRUE(settings.mirrors.empty());
    EXPECT_TRUE(settings.startPage.empty());
    EXPECT_EQ(settings.patchNameEncoding, "cp950");
    EXPECT_TRUE(settings.trustPublicKey.empty());
}

TEST(Settings, ReadsEverySection) {
    TempInstallDir dir;
    // password keeps everything after the first '=' and loses its trailing blank. timeout is given
    // in seconds (5 becomes 5000 ms), and retries may be 0. mirrors drops blank entries and trims
    // spaces. The ';' in start_page has no blank before it, so it is part of the value. The
    // unknown [other] section, the repeated [server] and the unknown key are ignored, not refused.
    // CRLF and LF lines mix freely.
    const LoadedSettings loaded =
        Load(dir,
             "; comment\r\n[server]\r\naddress = update.example.net\r\nport=2121\r\n"
             "user=quen1\r\npassword = s3cret=x \r\ntimeout=5\r\nretries = 0\r\n"
             "mirrors = a.example.net:21, ,[::1]:2121 ,\r\n"
             "[web]\nstart_page=http://game.example.net/?a=1;b=2\n"
             "[patch]\nname_encoding = GBK\n[trust]\npublic_key = "
             "RWSyKhnE2AJRgwmlkgB7oWrAnC/qdaKF8Zk789k7Khs9lCWu7apvPCeM\n"
             "[other]\nport=abc\n[server]\nunknown_key = kept for later versions\n");
    ASSERT_FALSE(loaded.error) << SettingsErrorText(*loaded.error);
    const Settings& settings = loaded.settings;
    EXPECT_EQ(settings.serverAddress, "update.example.net");
    EXPECT_EQ(settings.serverPort, 2121);
    EXPECT_EQ(settings.user, "quen1");
    EXPECT_EQ(settings.password, "s3cret=x");
    EXPECT_EQ(settings.replyTimeoutMs, 5000);
    EXPECT_EQ(settings.retries, 0);
    EXPECT_EQ(settings.mirrors, (std::vector<std::string>{"a.example.net:21", "[::1]:2121"}));
    EXPECT_EQ(settings.startPage, "http://game.example.net/?a=1;b=2");
    EXPECT_EQ(settings.patchNameEncoding, "GBK");
    EXPECT_EQ(settings.trustPublicKey, "RWSyKhnE2AJRgwmlkgB7oWrAnC/qdaKF8Zk789k7Khs9lCWu7apvPCeM");
}

TEST(Settings, ReadsTheTlsKeys) {
    TempInstallDir dir;
    // Checked before any file exists, so this is the default.
    EXPECT_FALSE(LoadSettings().settings.tlsRequired);  // off unless asked for
    // The file named by ca_file must exist, since the ca_file_missing case refuses a missing one.
    // Only its first line is written here.
    dir.write("bundle.pem", "-----BEGIN CERTIFICATE-----\n");
    // 64 uppercase hex digits are accepted as a pin, while 63 digits or a non-hex character are
    // refused below.
    const std::string pin(64, 'A');
    const LoadedSettings loaded =
        Load(dir, "[server]\ntls = required\nca_file = bundle.pem\ntls_pin_sha256 = " + pin + "\n");
    ASSERT_FALSE(loaded.error) << SettingsErrorText(*loaded.error);
    EXPECT_TRUE(loaded.settings.tlsRequired);
    EXPECT_EQ(loaded.settings.caFile, "bundle.pem");
    EXPECT_EQ(loaded.settings.tlsPinSha256, pin);
    EXPECT_FALSE(Load(dir, "[server]\ntls = off\n").settings.tlsRequired);
}

// The sample that ships beside the launcher and the README's example, read
// from the source tree as they are: each must load without an error, with
// the values their lines mean and not their comments.
TEST(Settings, ShippedSampleAndReadmeExampleLoadAsTheyStand) {
    // Both texts must contain a [server] section before the loop runs, so an empty read or a
    // failed README search fails here instead of passing on defaults.
    const std::string sample = ReadSourceFile("dist/QuenAutoPatch.ini");
    const std::string example = ReadmeExample();
    ASSERT_NE(sample.find("[server]"), std::string::npos);
    ASSERT_NE(example.find("[server]"), std::string::npos);
    for (const std::string& text : {sample, example}) {
        SCOPED_TRACE(text);
        // A fresh install directory for each text keeps the sample's file from being read while
        // the example is tested.
        TempInstallDir dir;
        const LoadedSettings loaded = Load(dir, text);
        ASSERT_FALSE(loaded.error) << SettingsErrorText(*loaded.error);
        const Settings& settings = loaded.settings;
        EXPECT_EQ(settings.serverAddress, "127.0.0.1");
        EXPECT_EQ(settings.serverPort, 88);
        EXPECT_EQ(settings.user, "anonymous");
        EXPECT_EQ(settings.password, "");
        EXPECT_EQ(settings.replyTimeoutMs, 30000);
        EXPECT_EQ(settings.retries, 3);
        EXPECT_TRUE(settings.mirrors.empty());
        EXPECT_EQ(settings.startPage, "");
        EXPECT_EQ(settings.patchNameEncoding, "cp950");
        EXPECT_EQ(settings.trustPublicKey, "");
    }
}

// Widens each ASCII byte to two bytes with a zero high byte, in the chosen order, optionally led
// by the mark FF FE (little-endian) or FE FF (big-endian). For example, "a" little-endian with the
// mark becomes FF FE 61 00.
std::string Utf16(const std::string& ascii, bool bigEndian, bool mark) {
    std::string out = mark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : ascii) {
        if (bigEndian) out.push_back('\0');
        out.push_back(c);
        if (!bigEndian) out.push_back('\0');
    }
    return out;
}

// How inih reads a line, and what the launcher adds (quotes, indented keys,
// UTF-16): the file's text against the password or address read from it.
struct ReadCase {
    const char* name;
    std::string text;
    std::string address;
    std::string password;
};

// Makes gtest print the case name rather than the raw bytes of the text.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadsValue : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadsValue, AsTheLineMeansIt) {
    TempInstallDir dir;
    const LoadedSettings loaded = Load(dir, GetParam().text);
    ASSERT_FALSE(loaded.error) << SettingsErrorText(*loaded.error);
    EXPECT_EQ(loaded.settings.serverAddress, GetParam().address);
    EXPECT_EQ(loaded.settings.password, GetParam().password);
}

const std::string kServer = "[server]\n";

// A ';' starts a comment only after a blank, and '#' never does after a value. A quoted value
// keeps its inner blanks and ';', and a doubled quote inside it stands for one quote. UTF-16 text
// may use CR alone as a line end, and a surrogate pair comes out as one four-byte UTF-8 character.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadsValue,
    ::testing::Values(
        ReadCase{"comment_after_value", kServer + "address = 10.0.0.1   ; the server\n", "10.0.0.1",
                 ""},
        ReadCase{"semicolon_inside_a_value", kServer + "password = a;b\n", "127.0.0.1", "a;b"},
        ReadCase{"hash_after_a_value_is_kept", kServer + "password = a #b\n", "127.0.0.1", "a #b"},
        ReadCase{"comment_lines", "# one\n; two\n  ; three\n" + kServer + "password=p\n",
                 "127.0.0.1", "p"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF" + kServer + "address=10.0.0.2\n", "10.0.0.2",
                 ""},
        ReadCase{"crlf", "[server]\r\naddress=10.0.0.3\r\npassword=p\r\n", "10.0.0.3", "p"},
        ReadCase{"colon_separator", kServer + "address: 10.0.0.4\n", "10.0.0.4", ""},
        ReadCase{"indented_keys", "[server]\n  address = 10.0.0.5\n\tpassword = p\n", "10.0.0.5",
                 "p"},
        ReadCase{"blanks_in_section_name", "[ server ]\naddress=10.0.0.6\n", "10.0.0.6", ""},
        ReadCase{"last_line_without_end", kServer + "password=p", "127.0.0.1", "p"},
        ReadCase{"quoted_leading_blanks", kServer + "password = \"  p\"\n", "127.0.0.1", "  p"},
        ReadCase{"quoted_semicolon_then_comment", kServer + "password = \"a ;b\"  ; note\n",
                 "127.0.0.1", "a ;b"},
        ReadCase{"quoted_doubled_quote", kServer + "password = \"say \"\"hi\"\"\"\n", "127.0.0.1",
                 "say \"hi\""},
        ReadCase{"quoted_empty", kServer + "password = \"\"\n", "127.0.0.1", ""},
        ReadCase{"quote_inside_a_plain_value", kServer + "password = a\"b\n", "127.0.0.1", "a\"b"},
        ReadCase{"utf16_little_endian_without_line_ends",
                 Utf16("[server]\raddress=10.0.0.7\rpassword=p", false, true), "10.0.0.7", "p"},
        ReadCase{"utf16_big_endian", Utf16("[server]\r\naddress=10.0.0.8\r\n", true, true),
                 "10.0.0.8", ""},
        ReadCase{"utf16_beyond_the_basic_plane",
                 std::string("\xFF\xFE") + Utf16("[server]\npassword=", false, false) +
                     std::string("\x3D\xD8\x00\xDE", 4),  // U+1F600, a surrogate pair
                 "127.0.0.1", "\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that cannot be used: the error names its line and key, and none of
// the file is used (not even the lines that were fine).
struct ErrorCase {
    // line counts from 1. section and key stay empty for faults that are not about one key, such
    // as syntax, line length or encoding.
    const char* name;
    std::string text;
    int line;
    std::string section;
    std::string key;
    SettingsProblem problem;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class RefusesValue : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RefusesValue, NamingTheLineAndTheKey) {
    TempInstallDir dir;
    const ErrorCase& c = GetParam();
    const LoadedSettings loaded = Load(dir, c.text);
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->file, kSettingsFileName);
    EXPECT_EQ(loaded.error->line, c.line);
    EXPECT_EQ(loaded.error->section, c.section);
    EXPECT_EQ(loaded.error->key, c.key);
    EXPECT_EQ(loaded.error->problem, c.problem) << SettingsErrorText(*loaded.error);
    EXPECT_EQ(loaded.settings.serverAddress, "127.0.0.1");
    EXPECT_EQ(loaded.settings.serverPort, 88);
}

const std::string kHead = "; settings\n[server]\naddress = 10.9.9.9\n";  // lines 1 to 3

INSTANTIATE_TEST_SUITE_P(
    Values, RefusesValue,
    ::testing::Values(
        ErrorCase{"port_letters", kHead + "port = abc\n", 4, "server", "port",
                  SettingsProblem::kNotANumber},
        ErrorCase{"port_beyond_16_bits", kHead + "port = 70000\n", 4, "server", "port",
                  SettingsProblem::kOutOfRange},
        ErrorCase{"port_zero", kHead + "port = 0\n", 4, "server", "port",
                  SettingsProblem::kOutOfRange},
        ErrorCase{"port_empty", kHead + "port =\n", 4, "server", "port",
                  SettingsProblem::kNotANumber},
        ErrorCase{"port_with_trailing_text", kHead + "port = 21x\n", 4, "server", "port",
                  SettingsProblem::kNotANumber},
        ErrorCase{"port_huge", kHead + "port = 99999999999999999999999\n", 4, "server", "port",
                  SettingsProblem::kOutOfRange},
        ErrorCase{"timeout_zero", kHead + "timeout = 0\n", 4, "server", "timeout",
                  SettingsProblem::kOutOfRange},
        ErrorCase{"timeout_negative", kHead + "timeout = -3\n", 4, "server", "timeout",
                  SettingsProblem::kOutOfRange},
        ErrorCase{"retries_too_many", kHead + "retries = 11\n", 4, "server", "retries",
                  SettingsProblem::kOutOfRange},
        ErrorCase{"address_empty", "[server]\naddress =\n", 2, "server", "address",
                  SettingsProblem::kBadAddress},
        ErrorCase{"address_with_blank", "[server]\naddress = \"10.0.0.1 x\"\n", 2, "server",
                  "address", SettingsProblem::kBadAddress},
        ErrorCase{"unknown_name_encoding", kHead + "[patch]\nname_encoding = big5\n", 5, "patch",
                  "name_encoding", SettingsProblem::kUnknownEncoding},
        ErrorCase{"mirror_port_out_of_range", kHead + "mirrors = a.example.net, b:99999\n", 4,
                  "server", "mirrors", SettingsProblem::kBadMirror},
        ErrorCase{"public_key_comment_line",
                  kHead + "[trust]\npublic_key = untrusted comment: minisign public key\n", 5,
                  "trust", "public_key", SettingsProblem::kBadPublicKey},
        ErrorCase{"tls_neither_off_nor_required", kHead + "tls = on\n", 4, "server", "tls",
                  SettingsProblem::kBadTlsMode},
        ErrorCase{"tls_pin_63_digits", kHead + "tls_pin_sha256 = " + std::string(63, 'a') + "\n", 4,
                  "server", "tls_pin_sha256", SettingsProblem::kBadPin},
        ErrorCase{"tls_pin_not_hex", kHead + "tls_pin_sha256 = " + std::string(63, 'a') + "g\n", 4,
                  "server", "tls_pin_sha256", SettingsProblem::kBadPin},
        ErrorCase{"ca_file_missing", kHead + "ca_file = no-such-bundle.pem\n", 4, "server",
                  "ca_file", SettingsProblem::kCaFileUnreadable},
        ErrorCase{"ca_file_is_a_folder", kHead + "ca_file = /\n", 4, "server", "ca_file",
                  SettingsProblem::kCaFileUnreadable},
        ErrorCase{"quote_not_closed", kHead + "password = \"abc ;x\n", 4, "server", "password",
                  SettingsProblem::kBadQuotes},
        ErrorCase{"text_after_the_quote", kHead + "password = \"abc\" x\n", 4, "server", "password",
                  SettingsProblem::kBadQuotes},
        ErrorCase{"section_not_closed", kHead + "[web\n", 4, "", "", SettingsProblem::kSyntax},
        ErrorCase{"line_without_equals", kHead + "port 21\n", 4, "", "", SettingsProblem::kSyntax},
        ErrorCase{"line_too_long", kHead + "password = " + std::string(300, 'p') + "\n", 4, "", "",
                  SettingsProblem::kLineTooLong},
        ErrorCase{"first_fault_is_named", kHead + "port = abc\nbroken line\ntimeout = 0\n", 4,
                  "server", "port", SettingsProblem::kNotANumber},
        ErrorCase{"syntax_before_value", kHead + "broken line\nport = abc\n", 4, "", "",
                  SettingsProblem::kSyntax},
        ErrorCase{"utf16_without_its_mark", Utf16("[server]\naddress=10.0.0.1\n", false, false), 1,
                  "", "", SettingsProblem::kNotText},
        ErrorCase{"utf16_broken_surrogate",
                  Utf16("[server]\npassword=", false, true) + std::string("\x3D\xD8x\0", 4), 2, "",
                  "", SettingsProblem::kBadUtf16}),
    [](const auto& info) { return std::string(info.param.name); });

// The message carries the file name, the line number and "[section] key". For a syntax fault it
// has no key part, and it explains the expected line forms instead.
TEST(Settings, ErrorTextNamesTheFileTheLineAndTheKey) {
    TempInstallDir dir;
    LoadedSettings loaded = Load(dir, "[server]\nport = 70000\n");
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(
        SettingsErrorText(*loaded.error),
        "設定檔 QuenAutoPatch.ini 第 2 行：[server] port 的值超出範圍，須為 1 至 65535 的整數");

    loaded = Load(dir, "[server]\n\nport 21\n");
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(SettingsErrorText(*loaded.error),
              "設定檔 QuenAutoPatch.ini 第 3 行：無法解讀，每行應為 [段落]、註解或 名稱 = 值");
}

TEST(Settings, AFileThatCannotBeReadIsAnError) {
    TempInstallDir dir;
    std::filesystem::create_directory(kSettingsFileName);
    const LoadedSettings loaded = LoadSettings();
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->problem, SettingsProblem::kCannotRead);
    EXPECT_EQ(loaded.error->line, 0);
    EXPECT_EQ(SettingsErrorText(*loaded.error), "設定檔 QuenAutoPatch.ini：無法讀取");
}

}  // namespace
}  // namespace quen
