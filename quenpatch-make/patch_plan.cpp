/*
 * Decides what a patch must carry. PlanPatch walks the new tree's sorted items and drops any name
 * the launcher's own path mapping would change. It compares each remaining name against every
 * older tree and gathers entries, conflicts, comparison errors and deleted paths into one
 * PatchPlan. SameContent compares two files chunk by chunk through ReadFull, which fills both
 * buffers in step. ParentOf gives the folder part of a name, so a deletion is reported only at the
 * top of each removed branch.
 */
#include "patch_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "entry_path.h"
#include "unique_fd.h"

namespace quen::patchmake {
namespace {

constexpr std::size_t kChunk = 1 << 16;

// Reads up to `size` bytes, fewer only at the end of the file; -1 on error.
long ReadFull(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    // Loops because read may return fewer bytes than asked before the end of the file; retrying on
    // EINTR keeps a signal from being taken as a read error.
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return long(got);
}

std::string ParentOf(const std::string& path) {
    // Example: "a/b/c.txt" gives "a/b", while "top.txt" has no slash and gives "", the tree's
    // root.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool SameContent(const TreeItem& a, const TreeItem& b, std::string& error) {
    // Different scanned sizes settle it without opening either file; equal sizes still need the
    // byte comparison below.
    if (a.size != b.size) return false;
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    UniqueFd fa(::open(a.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    UniqueFd fb(::open(b.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fa || !fb) {
        error = (fa ? b : a).source.string() + ": cannot open: " + std::strerror(errno);
        return false;
    }
    const auto ba = std::make_unique<char[]>(kChunk);
    const auto bb = std::make_unique<char[]>(kChunk);
    for (;;) {
        // Both files are read in equal chunks, so the same offset in each buffer is the same
        // offset in each file.
        const long na = ReadFull(fa.get(), ba.get(), kChunk);
        const long nb = ReadFull(fb.get(), bb.get(), kChunk);
        if (na < 0 || nb < 0) {
            error = (na < 0 ? a : b).source.string() + ": cannot read: " + std::strerror(errno);
            return false;
        }
        // A shorter read on one side means the lengths differ now, even though the scanned sizes
        // matched.
        if (na != nb || std::memcmp(ba.get(), bb.get(), std::size_t(na)) != 0) return false;
        // Both ended together after every chunk matched.
        if (na == 0) return true;
    }
}

PatchPlan PlanPatch(const ScannedTree& newTree, const std::vector<ScannedTree>& oldTrees) {
    PatchPlan plan;
    for (const auto& [name, item] : newTree.items) {
        if (name == kVersionFileName) continue;
        // The launcher maps entry names itself ('\' separates too, a drive
        // prefix goes): a name it would put elsewhere cannot be shipped.
        std::string mapped;
        if (MapEntryPath(name, mapped) != EntryPathError::kOk || mapped != name) {
            plan.conflicts.push_back(name + ": the launcher would extract it as \"" + mapped +
                                     "\"");
            continue;
        }
        // needed is set when some older tree lacks the name or holds it differently; inSome
        // records that at least one older tree has it, which picks kChanged over kNew.
        bool needed = false;
        bool inSome = false;
        for (const ScannedTree& old : oldTrees) {
            const auto found = old.items.find(name);
            if (found == old.items.end()) {
                // The remaining older trees are still visited, so kind clashes are reported and
                // inSome can still be set.
                needed = true;
                continue;
            }
            inSome = true;
            const TreeItem& before = found->second;
            if (before.kind != item.kind) {
                plan.conflicts.push_back(
                    name + ": a " + (item.kind == ItemKind::kFolder ? "folder" : "file") +
                    " here, a " + (before.kind == ItemKind::kFolder ? "folder" : "file") + " in " +
                    old.root.string());
                continue;
            }
            // Folders have no content to compare, and once an entry is needed, further comparisons
            // cannot change the outcome.
            if (item.kind == ItemKind::kFolder || needed) continue;
            std::string error;
            // Modes are compared first, so a permission change avoids reading both files; a failed
            // comparison returns false, so the file is shipped and the error also reported.
            if (before.mode != item.mode || !SameContent(item, before, error)) needed = true;
            if (!error.empty()) plan.errors.push_back(error);
        }
        // Entries follow the new tree's map order, so a folder precedes what it holds.
        if (needed) plan.entries.push_back({name, inSome ? Change::kChanged : Change::kNew, item});
    }

    // Deleted paths, the topmost of each deleted branch only, with the trees
    // that hold them.
    std::map<std::string, std::string> deleted;
    for (const ScannedTree& old : oldTrees) {
        for (const auto& [name, item] : old.items) {
            if (name == kVersionFileName || newTree.items.count(name) != 0) continue;
            const std::string parent = ParentOf(name);
            // Example: older trees hold "docs" and "docs/a.txt", the new tree neither;
            // "docs/a.txt" is skipped because "docs" is gone too, and only "docs/" is reported.
            if (!parent.empty() && newTree.items.count(parent) == 0) continue;
            // The map merges one path across several older trees and sorts the report; "old.dll"
            // missing in two trees yields "old.dll (in /v1, /v2)".
            std::string& where = deleted[name + (item.kind == ItemKind::kFolder ? "/" : "")];
            where += (where.empty() ? "" : ", ") + old.root.string();
        }
    }
    for (const auto& [name, where] : deleted) plan.deleted.push_back(name + " (in " + where + ")");
    return plan;
}

}  // namespace quen::patchmake
