// --help and the manual page describe the same options and exit statuses.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "options.h"

namespace quen::cli {
namespace {

std::string ManualPage() {
    std::ifstream in(QUEN_CLI_MANUAL_PAGE);
    std::stringstream text;
    text << in.rdbuf();
    // roff writes a literal minus as \-.
    return std::regex_replace(text.str(), std::regex(R"(\\-)"), "-");
}

std::set<std::string> Options(const std::string& text) {
    std::set<std::string> found;
    const std::regex option(R"((^|[\s,(、（])(--?[A-Za-z][-A-Za-z]*))");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        found.insert((*it)[2]);
    return found;
}

// The numbers that open the lines of a section: "  10   ..." in the help,
// ".B 10" in the page.
std::set<int> ExitStatuses(const std::string& section, const std::regex& line) {
    std::set<int> found;
    for (std::sregex_iterator it(section.begin(), section.end(), line), end; it != end; ++it)
        found.insert(std::stoi((*it)[1]));
    return found;
}

std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    const std::size_t start = text.find(from);
    if (start == std::string::npos) return {};
    return text.substr(start, text.find(to, start + from.size()) - start);
}

TEST(HelpAndManualPage, NameTheSameOptions) {
    const std::set<std::string> help = Options(HelpText());
    const std::string page = ManualPage();
    EXPECT_EQ(Options(Between(page, ".SH 選項", ".SH 結束狀態")), help);
    // And the help names every option the parser takes.
    EXPECT_EQ(help, (std::set<std::string>{"-h", "--help", "-V", "--version", "-C", "--directory",
                                           "--check", "--no-launch", "-q", "--quiet", "--json"}));
}

TEST(HelpAndManualPage, ListTheSameExitStatuses) {
    const std::set<int> help =
        ExitStatuses(Between(HelpText(), "結束狀態：", "\n\n"), std::regex(R"(\n  (\d+) )"));
    const std::set<int> page = ExitStatuses(Between(ManualPage(), ".SH 結束狀態", ".SH 檔案"),
                                            std::regex(R"(\.B (\d+)\n)"));
    EXPECT_EQ(help, (std::set<int>{0, 1, 2, 10, 130, 143}));
    EXPECT_EQ(page, help);
}

}  // namespace
}  // namespace quen::cli
