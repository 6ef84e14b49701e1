/*
 * Produces minisign prehashed signatures. SignFile and SignBytes hash their input to a BLAKE2b-512
 * digest and pass it to SignHash. SignHash signs the digest with the seed, builds the trusted
 * comment and signs the signature followed by the comment as the global signature. It then
 * verifies that with the key's public half before returning. SignatureText renders the result with
 * the key id in the untrusted comment.
 */
#include "signing.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "crypto.h"

namespace quen::patchmake {
namespace {

std::optional<trust::SignatureFile> SignHash(const SecretKey& key, const trust::Blake2b512& hash,
                                             std::string_view name, std::uint64_t timestamp) {
    trust::SignatureFile signature;
    // Prehashed: the file signature covers the 64-byte hash, not the file's bytes.
    signature.algorithm = trust::SignatureAlgorithm::kPrehashed;
    signature.keyId = key.id;
    const auto fileSignature = trust::Ed25519Sign(key.seed, hash.data(), hash.size());
    if (!fileSignature) return std::nullopt;
    signature.signature = *fileSignature;
    signature.trustedComment = TrustedComment(timestamp, name);
    // The global signature covers the signature and the trusted comment, so
    // neither the name nor the time can be changed without the key.
    std::vector<unsigned char> signedComment(signature.signature.begin(),
                                             signature.signature.end());
    signedComment.insert(signedComment.end(), signature.trustedComment.begin(),
                         signature.trustedComment.end());
    const auto global = trust::Ed25519Sign(key.seed, signedComment.data(), signedComment.size());
    if (!global) return std::nullopt;
    signature.globalSignature = *global;
    // A signature that would not verify must never reach a server.
    if (!trust::Ed25519Verify(key.publicKey, signature.globalSignature, signedComment.data(),
                              signedComment.size()))
        return std::nullopt;
    return signature;
}

}  // namespace

std::string TrustedComment(std::uint64_t timestamp, std::string_view name) {
    // Example: timestamp 12345 and name "patch.zip" give
    // "timestamp:12345\tfile:patch.zip\thashed".
    return "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(name) + "\thashed";
}

std::optional<trust::SignatureFile> SignFile(const SecretKey& key,
                                             const std::filesystem::path& file,
                                             std::string_view name, std::uint64_t timestamp) {
    const std::optional<trust::Blake2b512> hash = trust::HashFile(file);
    if (!hash) return std::nullopt;
    return SignHash(key, *hash, name, timestamp);
}

std::optional<trust::SignatureFile> SignBytes(const SecretKey& key, std::string_view bytes,
                                              std::string_view name, std::uint64_t timestamp) {
    const std::optional<trust::Blake2b512> hash =
        trust::HashBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (!hash) return std::nullopt;
    return SignHash(key, *hash, name, timestamp);
}

std::string SignatureText(const SecretKey& key, const trust::SignatureFile& signature) {
    // The key id as minisign prints it: the eight bytes as a little-endian
    // number in hexadecimal.
    std::uint64_t id = 0;
    // Example: id bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
    for (int i = 7; i >= 0; --i) id = (id << 8) | key.id[std::size_t(i)];
    char comment[64];
    // %016 pads the id to sixteen hex digits; the whole text fits the 64-byte buffer.
    std::snprintf(comment, sizeof comment, "signature from minisign secret key %016" PRIX64, id);
    return trust::FormatSignatureFile(comment, signature);
}

}  // namespace quen::patchmake
