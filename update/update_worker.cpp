#include "update_worker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "delivery.h"
#include "launcher_files.h"
#include "launcher_folder.h"
#include "messages.h"
#include "patch_extraction.h"
#include "resume_record.h"
#include "settings.h"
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

    context.statusLabel.setText("正在連接服務器...");
    // The address, then the mirrors; the connections are owned by this run
    // and closed when it ends, whatever the outcome.
    Delivery delivery(SourcesFromSettings(settings), settings.retries, context);
    if (const std::optional<Failure> failed = delivery.Connect()) return Failed(*failed);

    // Written afresh, never through a link planted under its name.
    if (const std::optional<Failure> failed =
            delivery.Fetch(kServerVersionFile, kLocalVersionFile, false))
        return Failed(*failed);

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
    // The archive lives in the launcher's own folder while it downloads and
    // until it is applied, so it can never take the place of a game file of
    // the same name, and a partial copy waits there for the next run.
    if (!EnsureLauncherFolder()) return Failed(Failure::kLocalCreate);
    const std::string remoteArchive = *serverWord + ".zip";
    const std::string archive = LauncherPath(remoteArchive);
    if (const std::optional<Failure> failed = delivery.Fetch(archive, remoteArchive, true))
        return Failed(*failed);
    if (ExtractPatchArchive(archive.c_str(), context) == 0) {
        // A whole archive that does not unpack is not continued next time:
        // the next run fetches it afresh.
        DropPartial(archive);
        return Failed(Failure::kExtraction);
    }

    DropPartial(archive);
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
