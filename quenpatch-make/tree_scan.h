#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quen::patchmake {

enum class ItemKind { kFile, kFolder };

// One file or folder of a version's tree.
struct TreeItem {
    ItemKind kind = ItemKind::kFile;
    mode_t mode = 0;  // permission bits only
    std::uint64_t size = 0;
    std::time_t modified = 0;
    // Where the bytes are read from: the item itself, or for a symbolic link
    // the file inside the tree that it resolves to.
    std::filesystem::path source;
};

// Items by their path relative to the tree's root, components joined by '/'
// (folders without a trailing '/'). Sorted, so a folder comes before what it
// holds.
using Tree = std::map<std::string, TreeItem>;

struct ScannedTree {
    std::filesystem::path root;  // canonical
    Tree items;
    std::vector<std::string> errors;  // each names the path and what is wrong
};

// Walks the tree at `root` without following symbolic links out of it: a link
// that resolves to a regular file inside the tree counts as a copy of that
// file; a link to a folder, a dangling link, a link leading outside the tree
// and anything that is neither a file nor a folder are errors.
ScannedTree ScanTree(const std::filesystem::path& root);

}  // namespace quen::patchmake
