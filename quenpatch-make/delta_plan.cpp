/*
 * Checks each item of the new tree, by name, against one older tree and sorts it into the plan:
 * folders the older tree lacks, files to send, and comparison errors. A file whose bytes and
 * permission bits match the older file is left out. A file sent with an older file of the same
 * name carries that file as the base for its delta.
 */
#include "delta_plan.h"

#include "patch_plan.h"

namespace quen::patchmake {

DeltaPlan PlanDelta(const ScannedTree& newTree, const ScannedTree& oldTree) {
    DeltaPlan plan;
    for (const auto& [name, item] : newTree.items) {
        // The version file never enters a delta, just as it never enters the patch.
        if (name == kVersionFileName) continue;
        const auto found = oldTree.items.find(name);
        const TreeItem* before = found == oldTree.items.end() ? nullptr : &found->second;
        if (item.kind == ItemKind::kFolder) {
            if (!before) plan.folders.push_back({name, item.mode});
            continue;
        }
        if (before && before->kind == ItemKind::kFile && before->mode == item.mode) {
            std::string error;
            const bool same = SameContent(item, *before, error);
            if (!error.empty()) plan.errors.push_back(error);
            // A file that could not be compared is neither sent nor left out silently: its error
            // goes into the plan.
            if (same || !error.empty()) continue;
        }
        delta::DeltaInput input;
        input.path = name;
        input.newFile = item.source;
        input.mode = item.mode;
        input.modified = item.modified;
        // A folder of the same name in the older tree gives no base, so the file goes without an
        // old file.
        if (before && before->kind == ItemKind::kFile) input.oldFile = before->source;
        plan.files.push_back(std::move(input));
    }
    return plan;
}

}  // namespace quen::patchmake
