#include "messages.h"

#include <cstdio>

namespace quen {

std::string_view MessageText(Failure failure) {
    switch (failure) {
        case Failure::kConnect:
        case Failure::kConnectionLost:
            return "連接服務器失敗!";
        case Failure::kUserRefused:
            return "用戶名錯誤!";
        case Failure::kPasswordRefused:
            return "連接服務器失敗，管理員賬號密碼錯誤";
        case Failure::kVersionFileMissing:
        case Failure::kUnsafeVersionWord:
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
            return "下載文件發生異常!";
        case Failure::kLocalCreate:
            return "创建本地文件失败,请尝试使用管理员权限运行!";
    }
    return "";
}

std::string_view MessageTitle(Failure failure) {
    return failure == Failure::kExtraction ? "提示！" : "提示";
}

std::string RetryStatusText(int attempt, int retries, int seconds) {
    char text[128];
    std::snprintf(text, sizeof text, "下載中斷，%d秒後重試（第%d次，共%d次）...", seconds, attempt,
                  retries);
    return text;
}

}  // namespace quen
