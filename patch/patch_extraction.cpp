#include "patch_extraction.h"

namespace quen {

int ExtractPatchArchive(const char* /*archiveName*/, const WorkerContext& /*context*/) { return 0; }

}  // namespace quen
