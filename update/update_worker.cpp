#include "update_worker.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "delivery.h"
#include "delta_update.h"
#include "launcher_files.h"
#include "launcher_folder.h"
#include "messages.h"
#include "patch_extraction.h"
#include "patch_stage.h"
#include "pipelined_stager.h"
#include "resume_record.h"
#include "settings.h"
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

// The shell runs start.bat as a script, so it must be a file that can be
// read; anything else would leave the player waiting for a game that never
// comes while the launcher closes.
bool GameScriptCanRun() {
    struct stat info {};
    return ::stat(kGameScript, &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(kGameScript, R_OK) == 0;
}

RunEnd Run(const WorkerContext& context, const RunOptions& options, const Settings& settings) {
    // With a public key every file of the update is verified before use.
    // The settings reader has refused a key that cannot be read.
    std::optional<UpdateTrust> verifier;
    if (!settings.trustPublicKey.empty()) {
        if (const auto key = trust::ParsePublicKey(settings.trustPublicKey)) verifier.emplace(*key);
    }

    context.statusLabel.setText("正在連接服務器...");
    // The address, then the mirrors; the connections are owned by this run
    // and closed when it ends, whatever the outcome.
    Delivery delivery(SourcesFromSettings(settings), settings.retries, context);
    if (const std::optional<Failure> failed = delivery.Connect()) return Failed(*failed);

    // Written afresh, never through a link planted under its name.
    if (const std::optional<Failure> failed =
            delivery.Fetch(kServerVersionFile, kLocalVersionFile, false))
        return Failed(*failed);
    if (verifier &&
        !verifier->AcceptVersionFile(delivery, kServerVersionFile, kLocalVersionFile,
                                     std::string(kServerVersionFile) + trust::kSignatureSuffix))
        return Failed(Failure::kUnverified);

    const std::optional<std::string> localWord = ReadVersionWord(kLocalVersionFile);
    const std::optional<std::string> serverWord = ReadVersionWord(kServerVersionFile);
    if (!localWord || !serverWord) return Failed(Failure::kVersionFileMissing);
    // Compared whole: a word that is cut, or that two readers could see
    // differently, could make two versions look equal.
    if (!IsReadableVersionWord(*localWord) || !IsReadableVersionWord(*serverWord))
        return Failed(Failure::kUnreadableVersionWord);

    // Partial downloads of any other version are of no use to this run.
    DropStaleDownloads(*localWord == *serverWord ? std::string() : *serverWord + ".zip");

    if (*localWord == *serverWord) {
        std::remove(kServerVersionFile);
        if (options.mode != RunMode::kUpdateAndLaunch) return {RunResult::kUpToDate, {}};
        if (!GameScriptCanRun()) return Failed(Failure::kGameScriptMissing);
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
    // Both arrive in the launcher's own folder.
    if (!EnsureLauncherFolder()) return Failed(Failure::kLocalCreate);
    // The files of the delta or of the whole archive are staged first; the
    // installation changes only in the commit below, together with the
    // version file.
    PatchStage stage;
    if (!stage.open()) return Failed(Failure::kExtraction);
    const DeltaRunEnd delta = TryDeltaUpdate(
        context, *localWord, *serverWord,
        [&](const std::string& local, const std::string& remote) {
            if (verifier &&
                !verifier->FetchArchiveSignature(delivery, remote, local + trust::kSignatureSuffix))
                return DeltaFetchResult::kUnverified;
            // A delta that cannot be fetched gives way to the archive.
            if (delivery.Fetch(local, remote, false)) return DeltaFetchResult::kFailed;
            if (verifier && !verifier->AcceptArchive(local, remote))
                return DeltaFetchResult::kUnverified;
            return DeltaFetchResult::kOk;
        },
        stage);
    if (delta == DeltaRunEnd::kUnverified) return Failed(Failure::kUnverified);
    if (delta != DeltaRunEnd::kApplied) {
        // The archive lives in the launcher's own folder while it downloads and
        // until it is applied, so it can never take the place of a game file of
        // the same name, and a partial copy waits there for the next run.
        const std::string remoteArchive = *serverWord + ".zip";
        const std::string archive = LauncherPath(remoteArchive);
        if (verifier && !verifier->FetchArchiveSignature(delivery, remoteArchive,
                                                         archive + trust::kSignatureSuffix))
            return Failed(Failure::kUnverified);
        // The entries are staged while the archive arrives; nothing is put
        // in place before the archive is complete and accepted, so this
        // holds with a signature too.
        PipelinedStager pipeline(archive, stage);
        const bool pipelined = pipeline.start();
        GrowingFile& arrival = pipeline.arrival();
        const Delivery::WriteWatch watch{
            [&arrival](std::int64_t offset, std::int64_t size) {
                arrival.started(std::uint64_t(offset),
                                std::uint64_t(std::max<std::int64_t>(size, 0)));
            },
            [&arrival](std::int64_t end) { arrival.written(std::uint64_t(end)); }};
        const std::optional<Failure> fetchFailed =
            delivery.Fetch(archive, remoteArchive, true, pipelined ? &watch : nullptr);
        arrival.ended(!fetchFailed);
        if (fetchFailed) {
            pipeline.finish();
            return Failed(*fetchFailed);
        }
        if (verifier && !verifier->AcceptArchive(archive, remoteArchive)) {
            pipeline.finish();
            // A whole archive that fails its signature is not continued either.
            DropPartial(archive);
            return Failed(Failure::kUnverified);
        }
        ExtractionOptions extraction;
        extraction.nameEncoding = settings.patchNameEncoding;
        extraction.archiveName = remoteArchive;
        extraction.stage = &stage;
        if (pipelined) extraction.prestaged = &pipeline;
        if (ExtractPatchArchive(archive.c_str(), context, extraction) == 0) {
            // A whole archive that does not unpack is not continued next time:
            // the next run fetches it afresh.
            DropPartial(archive);
            return Failed(Failure::kExtraction);
        }

        DropPartial(archive);
    }
    // The signature goes first, in the same journal: a commit stopped between
    // the two renames is finished by the next run, and until then the kept
    // signature matches no version file and is ignored.
    if (verifier) stage.addFinalRename(verifier->ReleaseVersionSignature(), kKeptVersionSignature);
    // One rename replaces the local version file, so there is never a moment
    // without one; it is the commit's last step, so the new word is written
    // only once every file is new. A commit stopped half-way is finished by
    // the journal at the next run's start.
    stage.addFinalRename(kServerVersionFile, kLocalVersionFile);
    if (stage.commit() != CommitError::kOk) return Failed(Failure::kExtraction);
    if (options.mode == RunMode::kUpdateNoLaunch) return {RunResult::kUpdated, {}};
    if (!GameScriptCanRun()) return Failed(Failure::kGameScriptMissing);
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
    // The game starts with no signal blocked and SIGPIPE, SIGINT and SIGTERM
    // at their defaults, whatever the front-end that starts it holds back
    // for itself (the console blocks SIGINT and SIGTERM, ignores SIGPIPE).
    sigset_t noSignals;
    sigemptyset(&noSignals);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

// A run under the installation's lock, which it holds until its work is done.
// A second run stops before it has touched anything of the first one's.
RunEnd LockedRun(const WorkerContext& context, const RunOptions& options,
                 std::optional<SettingsError>& settingsError) {
    const RunLock lock = RunLock::Take();
    if (lock.state() == RunLockState::kBusy) return Failed(Failure::kAnotherRun);
    if (!lock.held()) return Failed(Failure::kLauncherFolder);
    // A patch whose commit was stopped half-way is finished first: its
    // journal's last step renames the server version file it kept.
    if (RecoverInterruptedApply() == RecoveryResult::kFailed) return Failed(Failure::kExtraction);
    // A server version file (and its signature) left by an earlier run that
    // failed or was killed must never be taken for this run's download.
    ::unlink(kServerVersionFile);
    ::unlink((std::string(kServerVersionFile) + trust::kSignatureSuffix).c_str());
    // Unusable settings stop the run before anything connects: a default
    // taken in place of a value that was meant would reach the wrong server.
    LoadedSettings loaded = LoadSettings();
    if (loaded.error) {
        settingsError = std::move(loaded.error);
        return {RunResult::kSettingsError, Failure::kSettings};
    }
    return Run(context, options, loaded.settings);
}

}  // namespace

RunResult RunUpdate(const WorkerContext& context, const RunOptions& options) {
    std::optional<SettingsError> settingsError;
    const RunEnd end = LockedRun(context, options, settingsError);
    // The window is closing once the game started: touch nothing more.
    if (end.result == RunResult::kGameStarted) return end.result;
    if (settingsError)
        context.windowHandle.messageBox(SettingsErrorText(*settingsError),
                                        MessageTitle(Failure::kSettings));
    else if (end.failure)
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
