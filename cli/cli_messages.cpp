/*
 * Turns a run's end, an interrupting signal or a folder that cannot be entered into the console's
 * fixed texts. The functions share no state: the views point at string literals, and the other two
 * build a new string on each call.
 */
#include "cli_messages.h"

#include <csignal>
#include <cstring>

namespace quen::cli {

// Only the three ends that no earlier line announces get a text. The other three fall through to
// the empty view.
std::string_view ResultText(RunResult result) {
    switch (result) {
        case RunResult::kUpToDate:
            return "已是最新版本。";
        case RunResult::kUpdated:
            return "更新完成，未啟動遊戲。";
        case RunResult::kUpdateAvailable:
            return "伺服器上有新版本可以更新。";
        case RunResult::kGameStarted:
        case RunResult::kFailed:
        case RunResult::kSettingsError:
            break;
    }
    return {};
}

// Every enumerator has a case, so the trailing return only runs for a value outside the enum,
// which then reads as failed.
std::string_view ResultName(RunResult result) {
    switch (result) {
        case RunResult::kGameStarted:
            return "game_started";
        case RunResult::kUpToDate:
            return "up_to_date";
        case RunResult::kUpdated:
            return "updated";
        case RunResult::kUpdateAvailable:
            return "update_available";
        case RunResult::kFailed:
            return "failed";
        case RunResult::kSettingsError:
            return "settings_error";
    }
    return "failed";
}

// Any signal other than SIGINT or SIGTERM leaves name empty, so its text has no signal name in
// full-width brackets before the full stop.
std::string InterruptedText(int signalNumber) {
    const char* name = signalNumber == SIGINT ? "SIGINT" : signalNumber == SIGTERM ? "SIGTERM" : "";
    std::string text = "更新已中斷";
    if (*name) text = text + "（" + name + "）";
    return text + "。";
}

// error is an errno value, which strerror turns into its system description.
std::string DirectoryErrorText(std::string_view directory, int error) {
    return "quenautopatch-cli: 無法進入安裝資料夾「" + std::string(directory) + "」：" +
           std::strerror(error);
}

std::string_view UsageHint() { return "請執行 quenautopatch-cli --help 查看用法。"; }

}  // namespace quen::cli
