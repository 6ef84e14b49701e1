/*
 * Builds a ScannedTree. ScanTree canonicalizes the root, and Walk recurses through it with lstat,
 * keying each item by its '/'-joined relative path. Regular files and folders are taken as found.
 * A symbolic link is resolved with canonical and kept only when it ends at a regular file inside
 * the root, recorded with that file's stat and path. Each problem becomes a message in tree.errors
 * while the walk goes on.
 */
#include "tree_scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quen::patchmake {
namespace {

namespace fs = std::filesystem;

bool Inside(const fs::path& canonicalRoot, const fs::path& canonicalPath) {
    const std::string root = canonicalRoot.string();
    const std::string path = canonicalPath.string();
    // A prefix test on canonical strings with a boundary check: root "/srv/v1" holds "/srv/v1/a"
    // but neither "/srv/v10/a" nor itself. A root already ending in '/' needs no extra slash.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           (root.back() == '/' || path[root.size()] == '/');
}

TreeItem ItemOf(ItemKind kind, const struct stat& st, fs::path source) {
    TreeItem item;
    item.kind = kind;
    // Only the rwx bits are kept; setuid, setgid and sticky bits are dropped.
    item.mode = st.st_mode & 0777;
    // Folders get size 0, so only files are compared by size.
    item.size = kind == ItemKind::kFile ? std::uint64_t(st.st_size) : 0;
    item.modified = st.st_mtime;
    item.source = std::move(source);
    return item;
}

void Walk(ScannedTree& tree, const fs::path& folder, const std::string& prefix) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        tree.errors.push_back((prefix.empty() ? "." : prefix) +
                              ": cannot list: " + error.message());
        return;
    }
    // The error_code form of increment does not throw; a failed step ends the loop and is reported
    // after it.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        const std::string relative = prefix + path.filename().string();
        struct stat st {};
        // lstat sees a link itself rather than what it points to, so links reach their own branch
        // below.
        if (::lstat(path.c_str(), &st) != 0) {
            tree.errors.push_back(relative + ": cannot read: " + std::strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            tree.items.emplace(relative, ItemOf(ItemKind::kFolder, st, path));
            // The folder is recorded before its contents, and recursion follows only real folders,
            // never links.
            Walk(tree, path, relative + "/");
        } else if (S_ISREG(st.st_mode)) {
            tree.items.emplace(relative, ItemOf(ItemKind::kFile, st, path));
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ignored;
            // On failure canonical returns an empty path, which the next check reports as leading
            // nowhere.
            const fs::path target = fs::canonical(path, ignored);
            struct stat targetStat {};
            if (target.empty() || ::stat(target.c_str(), &targetStat) != 0) {
                tree.errors.push_back(relative + ": symbolic link leads nowhere");
            } else if (!Inside(tree.root, target)) {
                tree.errors.push_back(relative + ": symbolic link leads out of the tree, to " +
                                      target.string());
            } else if (!S_ISREG(targetStat.st_mode)) {
                tree.errors.push_back(relative + ": symbolic link to something other than a file");
            } else {
                // Keyed by the link's own name but carrying the target's mode, size and path.
                tree.items.emplace(relative, ItemOf(ItemKind::kFile, targetStat, target));
            }
        } else {
            tree.errors.push_back(relative + ": neither a file nor a folder");
        }
    }
    if (error) tree.errors.push_back(prefix + ": listing failed: " + error.message());
}

}  // namespace

ScannedTree ScanTree(const fs::path& root) {
    ScannedTree tree;
    std::error_code error;
    tree.root = fs::canonical(root, error);
    // A root that cannot be canonicalized or is not a folder keeps the given path for messages and
    // yields no items.
    if (error || !fs::is_directory(tree.root, error)) {
        tree.root = root;
        tree.errors.push_back("not a folder");
        return tree;
    }
    Walk(tree, tree.root, "");
    return tree;
}

}  // namespace quen::patchmake
