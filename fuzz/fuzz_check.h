#pragma once

#include <cstdio>
#include <cstdlib>

// A property that must hold for every input; a violation is a crash that
// libFuzzer keeps as an artifact.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

#include <unistd.h>

// A folder for the targets' scratch files: memory-backed when the system has
// one, since every input writes a file.
inline const char* FuzzScratchRoot() {
    return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

#include <string>

// One scratch file for every input of the process, named after `name` in
// FuzzScratchRoot(), removed when the process ends. The name of the first
// call is the one kept.
inline const std::string& FuzzScratchPath(const char* name) {
    struct File {
        std::string path;
        explicit File(const char* name)
            : path(std::string(FuzzScratchRoot()) + "/" + name + "-XXXXXX") {
            const int fd = ::mkstemp(path.data());
            if (fd >= 0) ::close(fd);
        }
        ~File() { ::unlink(path.c_str()); }
    };
    static const File file(name);
    return file.path;
}
