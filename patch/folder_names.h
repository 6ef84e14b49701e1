#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string_view>

namespace quen {

// Calls `visit` with the name of every entry of the folder open at
// `folderFd`, "." and ".." left out. The descriptor is taken over and closed
// at the end (callers that need the folder afterwards pass a duplicate or a
// descriptor of their own).
template <typename Visit>
void ForEachName(int folderFd, Visit&& visit) {
    // closedir closes the descriptor fdopendir took over.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(folderFd), ::closedir);
    if (!dir) {
        ::close(folderFd);
        return;
    }
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        visit(item->d_name);
    }
}

}  // namespace quen
