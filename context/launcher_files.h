#pragma once

// Names of the files the launcher itself owns in the installation folder.
// Patches never write them (the extraction skips entries with these names).
namespace quen {

// The installed version word, replaced only by the worker's final rename.
inline constexpr const char* kLocalVersionFile = "QuenVerInfo.ver";
// The server's version file as downloaded, beside the local one.
inline constexpr const char* kServerVersionFile = "QuenVerInfoServ.ver";
// The script that starts the game.
inline constexpr const char* kGameScript = "start.bat";

// The launcher's own hidden folder: partial downloads, the archive until it
// is applied, staging, the lock and small state. Created when needed.
inline constexpr const char* kLauncherFolder = ".quenautopatch";
// Held with flock for the whole of a run: one run per installation.
inline constexpr const char* kLockFileName = "lock";

}  // namespace quen
