#include "launcher_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher_files.h"

namespace quen {

bool EnsureLauncherFolder() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkdir(kLauncherFolder, 0755) == 0) return true;
        if (errno != EEXIST) return false;
        struct stat info {};
        if (::lstat(kLauncherFolder, &info) != 0) continue;  // gone meanwhile: make it again
        if (S_ISDIR(info.st_mode)) return true;
        // A link (or anything else) under our name would redirect every write
        // of the launcher: take the name back.
        if (::unlink(kLauncherFolder) != 0 && errno != ENOENT) return false;
    }
    return false;
}

std::string LauncherPath(std::string_view name) {
    std::string path = kLauncherFolder;
    path += '/';
    path += name;
    return path;
}

}  // namespace quen
