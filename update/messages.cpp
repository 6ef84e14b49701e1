/*
 * Maps each update failure to the text and title of the message box that reports it, builds the
 * message for an unusable settings file, and formats the status label shown while a broken
 * download waits to retry. The functions share no state; each is a plain lookup or formatter on
 * what the caller passes.
 */
#include "messages.h"

#include <cstdio>

namespace quen {

// The switch has no default, so a compiler can warn about a Failure added without a case; the
// reasons of one step fall through to one shared text, e.g. all four connection failures show the
// same message.
std::string_view MessageText(Failure failure) {
    switch (failure) {
        case Failure::kConnect:
        case Failure::kConnectionLost:
        case Failure::kServerNotTrusted:
        case Failure::kRedirectRefused:
            return "連接服務器失敗!";
        case Failure::kUserRefused:
            return "用戶名錯誤!";
        case Failure::kPasswordRefused:
        case Failure::kAccessDenied:
            return "連接服務器失敗，管理員賬號密碼錯誤";
        case Failure::kServerIdentity:
            return "無法驗證伺服器的身分（憑證未通過檢查），已停止連線，沒有下載任何檔案";
        case Failure::kVersionFileMissing:
        case Failure::kUnsafeVersionWord:
        case Failure::kUnreadableVersionWord:
            return "版本文件不存在，請重新啟動登入器";
        case Failure::kExtraction:
            return "解壓縮更新文件發生異常";
        case Failure::kPassiveExchange:
            return "服務器模式不支持PASV，請重新設置主動模式";
        case Failure::kDataSocket:
            return "數據庫端口初始化失敗!";
        case Failure::kDataConnect:
            return "無法連接服務器!";
        case Failure::kSizeExchange:
            return "獲取文件大小失敗!";
        case Failure::kTypeRefused:
            return "服務器傳輸失敗!";
        case Failure::kRetrieveRefused:
        case Failure::kShortTransfer:
        case Failure::kDataTimedOut:
        case Failure::kTransferNotConfirmed:
        case Failure::kLocalWrite:
        case Failure::kRemoteFileMissing:
        case Failure::kServerStatus:
            return "下載文件發生異常!";
        case Failure::kLocalCreate:
            return "创建本地文件失败,请尝试使用管理员权限运行!";
        case Failure::kUnverified:
            return "更新文件無法通過簽名驗證，已停止更新";
        case Failure::kSettings:
            return "設定檔無法讀取";
        case Failure::kAnotherRun:
            return "另一個更新正在進行中，請稍後再試";
        case Failure::kLauncherFolder:
            return "無法建立更新資料夾 .quenautopatch，請檢查遊戲資料夾的權限";
        case Failure::kGameScriptMissing:
            return "找不到遊戲啟動檔 start.bat 或無法讀取，遊戲未啟動";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; the box
    // then shows empty text.
    return "";
}

std::string_view MessageTitle(Failure failure) {
    // Only kExtraction gets the title with the exclamation mark; every other failure, kSettings
    // included, gets the plain one.
    return failure == Failure::kExtraction ? "提示！" : "提示";
}

std::string SettingsErrorText(const SettingsError& error) {
    std::string text = "設定檔 " + error.file.string();
    if (error.line > 0) text += " 第 " + std::to_string(error.line) + " 行";
    text += "：";
    if (!error.key.empty()) text += "[" + error.section + "] " + error.key + " ";
    // Used only by kNotANumber and kOutOfRange; e.g. minimum 1 and maximum 65535 give "1 至 65535
    // 的整數".
    const std::string range =
        std::to_string(error.minimum) + " 至 " + std::to_string(error.maximum) + " 的整數";
    switch (error.problem) {
        case SettingsProblem::kCannotRead:
            return text + "無法讀取";
        case SettingsProblem::kNotText:
            return text + "含有空字元，請以 UTF-8 編碼儲存";
        case SettingsProblem::kBadUtf16:
            return text + "UTF-16 編碼有誤，請以 UTF-8 編碼儲存";
        case SettingsProblem::kLineTooLong:
            // Here `maximum` carries the room a line may take, in bytes.
            return text + "這一行太長（最多 " + std::to_string(error.maximum) + " 位元組）";
        case SettingsProblem::kSyntax:
            return text + "無法解讀，每行應為 [段落]、註解或 名稱 = 值";
        case SettingsProblem::kBadQuotes:
            return text + "的引號沒有成對";
        case SettingsProblem::kNotANumber:
            return text + "的值不是數字，須為 " + range;
        case SettingsProblem::kOutOfRange:
            return text + "的值超出範圍，須為 " + range;
        case SettingsProblem::kBadAddress:
            return text +
                   "須為伺服器位址或以 / 結尾的 ftp://、http://、https:// 網址，不可為空或含有空白";
        case SettingsProblem::kUnknownEncoding:
            return text + "不是支援的編碼（cp950、cp437、gbk、utf-8）";
        case SettingsProblem::kBadPublicKey:
            return text + "不是有效的公鑰（minisign 公鑰檔的第二行，以 RW 開頭）";
        case SettingsProblem::kBadMirror:
            return text +
                   "的每一項須為 主機[:埠]、[IPv6位址][:埠] 或以 / 結尾的 "
                   "ftp://、http://、https:// "
                   "網址，以逗號分隔";
        case SettingsProblem::kBadTlsMode:
            return text + "須為 off 或 required";
        case SettingsProblem::kBadPin:
            return text + "須為 64 個十六進位數字（伺服器公鑰的 SHA-256）";
        case SettingsProblem::kCaFileUnreadable:
            return text + "指定的憑證檔無法讀取";
    }
    return text;
}

std::string RetryStatusText(int attempt, int retries, int seconds) {
    char text[128];
    // The fixed text is 51 bytes of UTF-8 and three ints add at most 33, so 128 bytes never
    // truncate; note that `seconds` comes first in the text.
    std::snprintf(text, sizeof text, "下載中斷，%d秒後重試（第%d次，共%d次）...", seconds, attempt,
                  retries);
    return text;
}

}  // namespace quen
