#pragma once

#include "worker_context.h"

namespace quen {

// Unpacks the ZIP archive `archiveName` over the current directory, one entry
// at a time in the order of their data, reporting progress through `context`.
// Returns 1 when every entry was extracted, 0 otherwise. Never throws.
int ExtractPatchArchive(const char* archiveName, const WorkerContext& context);

}  // namespace quen
