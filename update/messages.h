#pragma once

#include <string>
#include <string_view>

#include "settings.h"

namespace quen {

// Why a step of an update check failed. Each reason belongs to the step that
// detects it; several reasons of one step share that step's message.
enum class Failure {
    // Control connection and login.
    kConnect,          // no control socket, refused, unreachable, timed out
    kConnectionLost,   // the control connection closed, timed out or said 421
    kUserRefused,      // USER not answered with 331
    kPasswordRefused,  // PASS not answered with 230
    kServerIdentity,   // TLS: the server's certificate or public key failed a check
    // Version files.
    kVersionFileMissing,     // a version file cannot be opened for reading
    kUnsafeVersionWord,      // the server's version word is not a plain file name
    kUnreadableVersionWord,  // a version word too long, not UTF-8, or holding a control
    // Patch application.
    kExtraction,
    // One download.
    kPassiveExchange,       // PASV failed or its reply holds no usable address
    kDataSocket,            // no data socket could be made
    kDataConnect,           // the data connection could not be made
    kSizeExchange,          // the SIZE exchange failed
    kTypeRefused,           // TYPE I not answered with 200
    kRetrieveRefused,       // RETR not answered with 1xx or 2xx
    kShortTransfer,         // fewer bytes arrived than SIZE announced
    kDataTimedOut,          // the data connection went quiet for the reply time-out
    kTransferNotConfirmed,  // the reply ending the transfer is not 2xx, or never came
    kLocalWrite,            // the local file could not be written (disk full)
    kLocalCreate,           // the local file cannot be created
    // A download from a web server.
    kRemoteFileMissing,  // 404 or 410 for a file other than the version file
    kAccessDenied,       // 401, 403 or 407: the server wants credentials we do not have
    kServerStatus,       // another error status, or a reply that does not fit the request
    kServerNotTrusted,   // HTTPS: the TLS handshake failed (not the certificate check)
    kRedirectRefused,    // too many redirects, or one from https to http
    // Signed updates.
    kUnverified,  // a file of the update failed its signature check
    // The run as a whole.
    kSettings,           // the settings file cannot be used (SettingsErrorText says why)
    kAnotherRun,         // another run of this installation holds the lock
    kLauncherFolder,     // the launcher's folder or its lock cannot be made
    kGameScriptMissing,  // start.bat is missing or cannot be read by the shell
};

// The text of the message box that reports `failure`.
std::string_view MessageText(Failure failure);

// The title of that message box.
std::string_view MessageTitle(Failure failure);

// The text of the message box for an unusable settings file (title as for
// Failure::kSettings): the file, the line, the key, and what is wrong.
std::string SettingsErrorText(const SettingsError& error);
// The status label while a broken download waits `seconds` before attempt
// `attempt` (counted from 1) of `retries`.
std::string RetryStatusText(int attempt, int retries, int seconds);

}  // namespace quen
