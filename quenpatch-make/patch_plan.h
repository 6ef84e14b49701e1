#pragma once

#include <string>
#include <vector>

#include "tree_scan.h"

namespace quen::patchmake {

// The local version file: the launcher replaces it itself after a patch, so a
// patch never carries it.
inline constexpr const char* kVersionFileName = "QuenVerInfo.ver";

enum class Change {
    kNew,      // in none of the older trees
    kChanged,  // in some older tree, but missing from or different in at least one
};

struct PlannedEntry {
    std::string name;  // relative path; folders without the trailing '/'
    Change change = Change::kNew;
    TreeItem item;  // from the new tree
};

struct PatchPlan {
    std::vector<PlannedEntry> entries;  // sorted: a folder before its contents
    // "path (in DIR, DIR)" for what an older tree has and the new one lacks:
    // a patch cannot delete, so it stays on those players' machines.
    std::vector<std::string> deleted;
    // A folder where an older tree has a file or the other way round, which
    // the extraction could not put in place, and names that the extraction
    // would put elsewhere (a '\' in a name, a leading "C:").
    std::vector<std::string> conflicts;
    std::vector<std::string> errors;  // files that could not be compared
};

// What a patch must hold so that every older tree becomes the new tree once
// it is extracted over it: the union over all older trees of what is new or
// different there. A file goes in when any older tree lacks it or holds other
// bytes or other permission bits; a folder when any older tree lacks it.
PatchPlan PlanPatch(const ScannedTree& newTree, const std::vector<ScannedTree>& oldTrees);

// True when the two files hold the same bytes; false, with `error` set, when
// either cannot be read.
bool SameContent(const TreeItem& a, const TreeItem& b, std::string& error);

}  // namespace quen::patchmake
