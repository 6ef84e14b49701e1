// The ZIP reader and the extraction, on any archive, into a folder of their
// own: nothing may appear outside it, no link may appear inside it, and a
// success means every entry was extracted.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "patch_extraction.h"
#include "worker_context.h"

namespace {

namespace fs = std::filesystem;

void Empty(const fs::path& folder) {
    std::error_code ignored;
    // Entries may have left folders without write or search permission.
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
    }
    for (const auto& item : fs::directory_iterator(folder, ignored)) fs::remove_all(item, ignored);
}

// jail/ holds the archive and install/, the current directory.
struct Scratch {
    fs::path jail;
    fs::path install;
    fs::path archive;
    Scratch() {
        std::string pattern = std::string(FuzzScratchRoot()) + "/quen-fuzz-zip-XXXXXX";
        jail = ::mkdtemp(pattern.data());
        install = jail / "install";
        archive = jail / "patch.zip";
        fs::create_directory(install);
        fs::current_path(install);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::current_path("/", ignored);
        Empty(jail);
        fs::remove_all(jail, ignored);
    }
};

const Scratch& Folders() {
    static const Scratch scratch;
    return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& scratch = Folders();
    if (std::FILE* file = std::fopen(scratch.archive.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }

    const quen::WorkerContext context;  // no window: every call is ignored
    const quen::ExtractionOutcome outcome = quen::ExtractArchive(scratch.archive.c_str(), context);
    FUZZ_CHECK(outcome.result == 0 || outcome.result == 1);
    FUZZ_CHECK(outcome.entriesDone <= outcome.entryCount);
    if (outcome.result == 1) FUZZ_CHECK(outcome.entriesDone == outcome.entryCount);

    std::size_t outside = 0;
    for (const auto& item : fs::directory_iterator(scratch.jail)) {
        (void)item;
        ++outside;
    }
    FUZZ_CHECK(outside == 2);  // the archive and the installation folder
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(scratch.install, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        FUZZ_CHECK(!it->is_symlink());

    Empty(scratch.install);
    return 0;
}
