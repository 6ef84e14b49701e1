#include "options.h"

#include <CLI/CLI.hpp>

#include "cli_messages.h"
#include "version_info.h"

namespace quen::cli {
namespace {

constexpr const char* kProgramName = "quenautopatch-cli";

constexpr const char* kDescription =
    "檢查並安裝遊戲更新：連上 QuenAutoPatch.ini 設定的更新伺服器，比對版本，\n"
    "版本不同時下載並解開更新檔，然後以 start.bat 啟動遊戲。\n"
    "在終端機上以一行即時顯示進度；輸出不是終端機時每個狀態印一行。\n"
    "錯誤與提示訊息一律印在標準錯誤。";

// The exit statuses and the settings file, after the options. The manual
// page lists the same statuses (a test keeps them in step).
constexpr const char* kFooter =
    "結束狀態：\n"
    "  0    遊戲已啟動；或使用 --check、--no-launch 時已是最新版本\n"
    "  1    更新失敗（原因印在標準錯誤）\n"
    "  2    命令列有誤、安裝資料夾無法進入，或設定檔有無法讀取的值\n"
    "  10   使用 --check 時，伺服器上有新版本可以更新\n"
    "  130  被 SIGINT（Ctrl-C）中斷\n"
    "  143  被 SIGTERM 中斷\n"
    "\n"
    "設定檔：安裝資料夾中的 QuenAutoPatch.ini（[server] address、port、user、\n"
    "password、timeout）。完整說明：man quenautopatch-cli";

// The usage line first, then what the program does, as man pages and most
// tools have it (CLI11 puts the description first).
class UsageFirst : public CLI::Formatter {
public:
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        return CLI::Formatter::make_usage(app, std::move(name)) + "\n" +
               CLI::Formatter::make_description(app);
    }
};

struct Flags {
    bool help = false;
    bool version = false;
    bool check = false;
    bool noLaunch = false;
};

// One definition of the options serves both the parser and --help, so the
// two cannot drift apart.
void DefineOptions(CLI::App& app, CliOptions& options, Flags& flags) {
    app.description(kDescription);
    app.footer(kFooter);
    // Our own help flag: CLI11's would print English usage errors of its own.
    app.set_help_flag();
    app.option_defaults()->group("選項");
    auto formatter = std::make_shared<UsageFirst>();
    formatter->label("Usage", "用法");
    formatter->label("OPTIONS", "選項");
    formatter->column_width(24);
    app.formatter(formatter);

    app.add_flag("-h,--help", flags.help, "顯示這份說明後結束，不連線也不啟動任何東西");
    app.add_flag("-V,--version", flags.version, "顯示版本與建置時使用的程式庫後結束");
    app.add_option("-C,--directory", options.directory, "遊戲的安裝資料夾（預設為目前資料夾）")
        ->type_name("DIR");
    app.add_flag("--check", flags.check,
                 "只比對版本，不下載更新、不啟動遊戲：\n已是最新時結束狀態為 0，有新版本時為 10");
    app.add_flag("--no-launch", flags.noLaunch,
                 "需要時安裝更新，但不啟動遊戲：\n安裝完成或已是最新時結束狀態為 0");
    app.add_flag("-q,--quiet", options.quiet, "只顯示錯誤（印在標準錯誤）");
    app.add_flag(
        "--json", options.json,
        "每個事件在標準輸出印一行 JSON 物件：\nstatus、progress（含位元組數）、message、result");
}

std::string UsageErrorText(const CLI::ParseError& error, const CLI::App& app) {
    std::string text = std::string(kProgramName) + ": ";
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        text += "無法識別的參數：";
        const std::vector<std::string> extras = app.remaining();
        for (std::size_t i = 0; i < extras.size(); ++i) text += (i ? " " : "") + extras[i];
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        text += "選項缺少它的值（例如 -C 之後要有資料夾）";
    } else {
        // Whatever else the parser refuses: its own words, behind ours.
        text += "命令列有誤（" + std::string(error.what()) + "）";
    }
    return text + "\n" + std::string(UsageHint()) + "\n";
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
    ParsedCommandLine parsed;
    Flags flags;
    CLI::App app{"", kProgramName};
    DefineOptions(app, parsed.options, flags);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        parsed.action = ParsedCommandLine::Action::kUsageError;
        parsed.text = UsageErrorText(error, app);
        return parsed;
    }
    if (flags.check && flags.noLaunch && !flags.help && !flags.version) {
        parsed.action = ParsedCommandLine::Action::kUsageError;
        parsed.text = std::string(kProgramName) + ": --check 與 --no-launch 不能同時使用\n" +
                      std::string(UsageHint()) + "\n";
        return parsed;
    }
    if (flags.help) {
        parsed.action = ParsedCommandLine::Action::kHelp;
        parsed.text = app.help();
    } else if (flags.version) {
        parsed.action = ParsedCommandLine::Action::kVersion;
        parsed.text = VersionText();
    } else if (flags.check) {
        parsed.options.mode = RunMode::kCheckOnly;
    } else if (flags.noLaunch) {
        parsed.options.mode = RunMode::kUpdateNoLaunch;
    }
    return parsed;
}

std::string HelpText() {
    CliOptions options;
    Flags flags;
    CLI::App app{"", kProgramName};
    DefineOptions(app, options, flags);
    return app.help();
}

}  // namespace quen::cli
