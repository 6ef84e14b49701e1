// Extracts an archive over the current directory and stops for good as soon
// as the progress bar moves inside an entry, after saying so with one byte on
// standard output: the parent test then kills it in the middle of a file.
//   extract_child <archive> unnamed|named
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "patch_extraction.h"

namespace {

class StallingWindow : public quen::WindowOps {
public:
    void enable(int, bool) override {}
    void setText(int, std::string_view) override {}
    void setRange(int, std::uint16_t, std::uint16_t) override {}
    void setRange32(int, std::int32_t, std::int32_t) override {}
    void setPos(int, std::int32_t position) override {
        if (position == 0) return;
        (void)!::write(STDOUT_FILENO, "x", 1);
        for (;;) ::pause();
    }
    void messageBox(int, std::string_view, std::string_view) override {}
    void requestClose(int) override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    StallingWindow window;
    quen::ExtractionOptions options;
    options.unnamedTempFiles = std::strcmp(argv[2], "named") != 0;
    return quen::ExtractPatchArchive(argv[1], quen::MakeWorkerContext(window), options) == 1 ? 0
                                                                                             : 1;
}
