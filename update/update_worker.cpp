#include "update_worker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "delta_update.h"
#include "ftp_control.h"
#include "ftp_download.h"
#include "launcher_files.h"
#include "messages.h"
#include "patch_extraction.h"
#include "quiet_window.h"
#include "settings.h"
#include "sockets.h"
#include "trust/verified_download.h"
#include "version_word.h"

extern char** environ;

namespace quen {
namespace {

// How a run ended. `failure` is empty when the step that failed has already
// shown its message (a download does).
struct RunEnd {
    RunResult result = RunResult::kFailed;
    std::optional<Failure> failure;
};

RunEnd Failed(std::optional<Failure> failure = std::nullopt) {
    return {RunResult::kFailed, failure};
}

RunEnd Run(const WorkerContext& context, const RunOptions& options) {
    const Settings settings = LoadSettings();

    // With a public key every file of the update is verified before use; a
    // key that cannot be read stops the run before anything connects.
    std::optional<trust::PublicKey> key;
    if (!TrustKeyFromSetting(settings.trustPublicKey, key))
        return {RunResult::kSettingsError, Failure::kTrustKeyUnreadable};
    std::optional<UpdateTrust> verifier;
    if (key) verifier.emplace(*key);

    context.statusLabel.setText("正在連接服務器...");
    Connection connection =
        ConnectTcp(settings.serverAddress, settings.serverPort, settings.replyTimeoutMs);
    if (connection.result != IoResult::kOk) return Failed(Failure::kConnect);
    // Owned by this run and closed when it ends, whatever the outcome.
    ControlConnection control(std::move(connection.socket), settings.replyTimeoutMs);

    // The greeting is read whole but not examined: a server that turns us
    // away fails the USER exchange next.
    std::string greeting;
    control.ReadReply(greeting);

    if (GetReplyCode(control, "USER " + settings.user + "\r\n") != 331)
        return Failed(Failure::kUserRefused);
    if (GetReplyCode(control, "PASS " + settings.password + "\r\n") != 230)
        return Failed(Failure::kPasswordRefused);

    if (DownloadFile(kServerVersionFile, kLocalVersionFile, context, control) == 0) return Failed();
    if (verifier &&
        !verifier->AcceptVersionFile(context, control, kServerVersionFile, kLocalVersionFile,
                                     std::string(kServerVersionFile) + trust::kSignatureSuffix))
        return Failed(Failure::kUnverified);

    const std::optional<std::string> localWord = ReadVersionWord(kLocalVersionFile);
    const std::optional<std::string> serverWord = ReadVersionWord(kServerVersionFile);
    if (!localWord || !serverWord) return Failed(Failure::kVersionFileMissing);

    if (*localWord == *serverWord) {
        std::remove(kServerVersionFile);
        if (options.mode != RunMode::kUpdateAndLaunch) return {RunResult::kUpToDate, {}};
        context.startButton.enable(true);
        context.statusLabel.setText("檢查完畢，正在啟動遊戲！");
        context.progressBar.setRange(0, 100);
        context.progressBar.setPos(100);
        char speed[128];
        std::snprintf(speed, sizeof speed, "完成%%%d", 100);
        context.percentLabel.setText(speed);
        StartGame(context);
        return {RunResult::kGameStarted, {}};
    }

    // The word becomes a local file name: it must not reach outside the folder.
    if (!IsSafeVersionWord(*serverWord)) return Failed(Failure::kUnsafeVersionWord);
    if (options.mode == RunMode::kCheckOnly) {
        std::remove(kServerVersionFile);
        return {RunResult::kUpdateAvailable, {}};
    }
    // A delta from the installed version, when the server offers one, in
    // place of the whole archive; whatever does not match falls back to it.
    const DeltaRunEnd delta = TryDeltaUpdate(
        context, *localWord, *serverWord, [&](const std::string& local, const std::string& remote) {
            const std::string signature = local + trust::kSignatureSuffix;
            if (verifier && !verifier->FetchArchiveSignature(context, control, remote, signature))
                return DeltaFetchResult::kUnverified;
            // Quietly: a delta that cannot be fetched gives way to the archive.
            WithoutMessageBoxes quiet(context);
            if (DownloadFile(local.c_str(), remote.c_str(), quiet.context(), control) == 0)
                return DeltaFetchResult::kFailed;
            if (verifier && !verifier->AcceptArchive(local, remote))
                return DeltaFetchResult::kUnverified;
            return DeltaFetchResult::kOk;
        });
    if (delta == DeltaRunEnd::kUnverified) return Failed(Failure::kUnverified);
    if (delta != DeltaRunEnd::kApplied) {
        char archive[128];
        std::snprintf(archive, sizeof archive, "%s.zip", serverWord->c_str());
        const std::string archiveSignature = std::string(archive) + trust::kSignatureSuffix;
        if (verifier &&
            !verifier->FetchArchiveSignature(context, control, archive, archiveSignature))
            return Failed(Failure::kUnverified);
        if (DownloadFile(archive, archive, context, control) == 0) return Failed();
        if (verifier && !verifier->AcceptArchive(archive, archive))
            return Failed(Failure::kUnverified);
        if (ExtractPatchArchive(archive, context) == 0) return Failed(Failure::kExtraction);
        std::remove(archive);
    }
    // The signature goes first: should the launcher stop between the two
    // renames, the kept signature matches no version file and is ignored.
    if (verifier) verifier->KeepVersionSignature();
    // One rename replaces the local version file, so there is never a moment
    // without one.
    std::rename(kServerVersionFile, kLocalVersionFile);
    if (options.mode == RunMode::kUpdateNoLaunch) return {RunResult::kUpdated, {}};
    StartGame(context);
    return {RunResult::kGameStarted, {}};
}

// Starts the game script with /bin/sh in its own session, its standard
// streams on /dev/null. The shell that posix_spawn starts only puts the
// script in the background and exits at once, so the script is not our
// child and never becomes a zombie of the launcher.
void SpawnDetached(const char* commandLine) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    // The script's name is fixed; nothing from outside enters this line.
    std::string script = "/bin/sh ";
    script += commandLine;
    script += " &";
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char* argv[] = {shell, option, script.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, shell, &actions, &attributes, argv, environ) == 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

RunResult RunUpdate(const WorkerContext& context, const RunOptions& options) {
    const RunEnd end = Run(context, options);
    // The window is closing once the game started: touch nothing more.
    if (end.result == RunResult::kGameStarted) return end.result;
    if (end.failure)
        context.windowHandle.messageBox(MessageText(*end.failure), MessageTitle(*end.failure));
    context.startButton.enable(true);
    return end.result;
}

int UpdateThreadProc(const WorkerContext* context) {
    if (context) RunUpdate(*context);
    return 0;
}

void StartGame(const WorkerContext& context) {
    char cmdline[128];
    std::snprintf(cmdline, sizeof cmdline, "%s %s", kGameScript, "");
    SpawnDetached(cmdline);
    context.windowHandle.requestClose();
}

}  // namespace quen
