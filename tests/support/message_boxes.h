#pragma once

// The message boxes of a failed update check as RecordingWindow records them
// ("box <title> | <text>"), spelled out here rather than taken from the
// engine, so that a changed text fails the tests.
namespace quen::testing::boxes {

inline constexpr const char* kConnectBox = "box 提示 | 連接服務器失敗!";
inline constexpr const char* kUserBox = "box 提示 | 用戶名錯誤!";
inline constexpr const char* kPassBox = "box 提示 | 連接服務器失敗，管理員賬號密碼錯誤";
inline constexpr const char* kPasvBox = "box 提示 | 服務器模式不支持PASV，請重新設置主動模式";
inline constexpr const char* kDataConnectBox = "box 提示 | 無法連接服務器!";
inline constexpr const char* kSizeBox = "box 提示 | 獲取文件大小失敗!";
inline constexpr const char* kTypeBox = "box 提示 | 服務器傳輸失敗!";
inline constexpr const char* kDownloadBox = "box 提示 | 下載文件發生異常!";
inline constexpr const char* kExtractionBox = "box 提示！ | 解壓縮更新文件發生異常";

}  // namespace quen::testing::boxes
