#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "minisign_format.h"
#include "secret_key.h"

namespace quen::patchmake {

// The trusted comment minisign writes for a prehashed signature, which the
// launcher reads: the time of signing and the name the file is served under.
std::string TrustedComment(std::uint64_t timestamp, std::string_view name);

// A prehashed ("ED") minisign signature of the file at `file`, or of
// `bytes`, served under `name` and signed at `timestamp`. nullopt when the
// file cannot be read or OpenSSL fails.
std::optional<trust::SignatureFile> SignFile(const SecretKey& key,
                                             const std::filesystem::path& file,
                                             std::string_view name, std::uint64_t timestamp);
std::optional<trust::SignatureFile> SignBytes(const SecretKey& key, std::string_view bytes,
                                              std::string_view name, std::uint64_t timestamp);

// The .minisig text of `signature`, as minisign writes it.
std::string SignatureText(const SecretKey& key, const trust::SignatureFile& signature);

}  // namespace quen::patchmake
