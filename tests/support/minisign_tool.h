#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "zip_fixtures.h"

namespace quen::testing {

// A key pair made by the real minisign (Debian's /usr/bin/minisign) in
// `folder`, without a password (-W), as an operator would make one.
struct MinisignKey {
    std::filesystem::path publicFile;
    std::filesystem::path secretFile;
    // The public key file's second line: what [trust] public_key holds.
    std::string publicLine;
};

inline MinisignKey MakeMinisignKey(const std::filesystem::path& folder, const std::string& name) {
    MinisignKey key{folder / (name + ".pub"), folder / (name + ".sec"), {}};
    if (RunShell("minisign -G -W -p " + ShellQuote(key.publicFile.string()) + " -s " +
                 ShellQuote(key.secretFile.string()) + " >/dev/null") != 0)
        return key;
    std::ifstream in(key.publicFile);
    std::getline(in, key.publicLine);  // the untrusted comment
    std::getline(in, key.publicLine);
    return key;
}

// Signs `file` with `minisign -S` into `file`.minisig; `extra` adds options
// ("-l" for a legacy signature, "-t 'comment'" for a trusted comment of our
// choosing). True when minisign succeeded.
inline bool MinisignSign(const MinisignKey& key, const std::filesystem::path& file,
                         const std::string& extra = "") {
    return RunShell("minisign -S -s " + ShellQuote(key.secretFile.string()) + " -m " +
                    ShellQuote(file.string()) + " " + extra + " >/dev/null") == 0;
}

// `minisign -V` of `file` against `file`.minisig with the key's public file.
inline bool MinisignVerifies(const MinisignKey& key, const std::filesystem::path& file) {
    return RunShell("minisign -Vm " + ShellQuote(file.string()) + " -p " +
                    ShellQuote(key.publicFile.string()) + " >/dev/null") == 0;
}

}  // namespace quen::testing
