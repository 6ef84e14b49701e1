#pragma once

#include <string>
#include <string_view>

namespace quen {

// Makes sure the launcher's own folder (.quenautopatch) exists in the
// installation folder as a real folder: a link or a file planted under its
// name is removed first, so nothing the launcher writes there can be sent
// elsewhere. False when the folder cannot be had.
bool EnsureLauncherFolder();

// The path of `name` inside the launcher's folder, relative to the
// installation folder.
std::string LauncherPath(std::string_view name);

}  // namespace quen
