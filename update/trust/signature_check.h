#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <variant>

#include "minisign_format.h"
#include "trust_failure.h"

namespace quen::trust {

// What a verified trusted comment says.
struct Verified {
    std::uint64_t timestamp = 0;
};

// Checks `file` against the minisign signature in `signatureFile` as
// `minisign -V` does, in this order: the signature file's form, the
// algorithm, the key id (before any verification), the signature over the
// file (or its BLAKE2b-512 hash), the global signature over the signature
// and the trusted comment; only then is the trusted comment read, which must
// hold the field "file:<remoteName>" exactly and "timestamp:<seconds>".
std::variant<Verified, TrustFailure> VerifySignedFile(const PublicKey& key,
                                                      const std::filesystem::path& file,
                                                      const std::filesystem::path& signatureFile,
                                                      std::string_view remoteName);

}  // namespace quen::trust
