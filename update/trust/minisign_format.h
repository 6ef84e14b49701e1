#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "trust_failure.h"

namespace quen::trust {

// minisign's file formats (https://jedisct1.github.io/minisign/), read into
// fixed-size fields. Nothing here decides whether a signature is valid; see
// signature_check.h.

using KeyId = std::array<unsigned char, 8>;
using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

inline constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// minisign's own limits: a comment line is read into 1024 bytes, a trusted
// comment into 8192 with its prefix.
inline constexpr std::size_t kMaxUntrustedCommentLine = 1023;
inline constexpr std::size_t kMaxTrustedComment = 8192 - kTrustedCommentPrefix.size() - 1;
// Four lines at their longest: a larger file is not a signature.
inline constexpr std::size_t kMaxSignatureFileBytes = 16 * 1024;
inline constexpr const char* kSignatureSuffix = ".minisig";

// The second line of a public key file: base64 of "Ed", the key id and the
// Ed25519 key.
struct PublicKey {
    KeyId id{};
    Ed25519PublicKey key{};
};

// Reads the key exactly as a public key file's second line holds it: no
// blanks, no comment line, nothing else.
std::optional<PublicKey> ParsePublicKey(std::string_view line, KeyFailure* why = nullptr);

// How the file was signed: Ed25519 over its BLAKE2b-512 hash ("ED", what
// minisign makes by default) or over the file itself ("Ed", older minisign
// and `minisign -S -l`).
enum class SignatureAlgorithm { kPrehashed, kLegacy };

struct SignatureFile {
    SignatureAlgorithm algorithm = SignatureAlgorithm::kPrehashed;
    KeyId keyId{};
    Ed25519Signature signature{};
    // Not to be believed before the global signature has been checked.
    std::string trustedComment;
    Ed25519Signature globalSignature{};
};

// A .minisig file, line by line: "untrusted comment: ...", base64 of the
// algorithm, key id and signature, "trusted comment: ...", base64 of the
// global signature. Lines end with LF (or CR LF); the last line's end may be
// missing; nothing may follow it. Lengths are checked before decoding.
std::variant<SignatureFile, TrustFailure> ParseSignatureFile(std::string_view bytes);

// The .minisig text of `signature`, as minisign writes it.
std::string FormatSignatureFile(std::string_view untrustedComment, const SignatureFile& signature);

// The fields of a trusted comment are separated by tabs. True when one field
// is exactly "file:<name>".
bool CommentNamesFile(std::string_view trustedComment, std::string_view name);
// The seconds of the field "timestamp:<seconds>".
std::optional<std::uint64_t> CommentTimestamp(std::string_view trustedComment);

}  // namespace quen::trust
