#pragma once

#include <string>
#include <vector>

#include "delta_encoder.h"
#include "tree_scan.h"

namespace quen::patchmake {

// What the delta archive from one older tree must carry: the folders it
// lacks, and every file it lacks or holds with other bytes or other
// permission bits (a file it holds goes as a delta against it).
struct DeltaPlan {
    std::vector<delta::DeltaFolder> folders;
    std::vector<delta::DeltaInput> files;
    std::vector<std::string> errors;  // files that could not be compared
};

DeltaPlan PlanDelta(const ScannedTree& newTree, const ScannedTree& oldTree);

}  // namespace quen::patchmake
