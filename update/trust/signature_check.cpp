/*
 * Checks a downloaded file against its minisign signature file and returns either the timestamp
 * from the signed trusted comment or the reason for refusal. VerifySignedFile reads the signature
 * file through a bounded reader and parses it. It then compares the key id and has
 * FileSignatureHolds verify the file's bytes or their hash. Next it verifies the global signature
 * over the signature and the trusted comment. Only after all of that does it read the file name
 * and timestamp from the comment.
 */
#include "signature_check.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "crypto.h"

namespace quen::trust {
namespace {

// Reads at most one byte more than a signature file may hold, so that a huge
// file is refused without reading it all.
std::optional<std::string> ReadSignatureFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The result is passed on whole, so a length above kMaxSignatureFileBytes is what marks an
    // oversized file.
    std::string bytes(kMaxSignatureFileBytes + 1, '\0');
    in.read(bytes.data(), std::streamsize(bytes.size()));
    // A short file ends the read with eof and fail set, which is the normal case; only bad() means
    // a real read error.
    if (in.bad()) return std::nullopt;
    // gcount() is the count actually read, so a 200-byte file yields a 200-byte string.
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

bool FileSignatureHolds(const PublicKey& key, const SignatureFile& signature,
                        const std::filesystem::path& file, bool& readable) {
    // The flag stays true when the data was read but does not verify, and turns false only when
    // the file cannot be hashed or mapped.
    readable = true;
    // The prehashed form signs the BLAKE2b-512 digest of the file, so only those digest bytes are
    // verified; otherwise the whole mapped file is.
    if (signature.algorithm == SignatureAlgorithm::kPrehashed) {
        const std::optional<Blake2b512> hash = HashFile(file);
        if (!hash) return readable = false;
        return Ed25519Verify(key.key, signature.signature, hash->data(), hash->size());
    }
    const MappedFile mapped(file);
    if (!mapped.ok()) return readable = false;
    return Ed25519Verify(key.key, signature.signature, mapped.data(), mapped.size());
}

}  // namespace

std::variant<Verified, TrustFailure> VerifySignedFile(const PublicKey& key,
                                                      const std::filesystem::path& file,
                                                      const std::filesystem::path& signatureFile,
                                                      std::string_view remoteName) {
    const std::optional<std::string> bytes = ReadSignatureFile(signatureFile);
    if (!bytes) return TrustFailure::kSignatureMissing;
    auto parsed = ParseSignatureFile(*bytes);
    if (const auto* failure = std::get_if<TrustFailure>(&parsed)) return *failure;
    const SignatureFile& signature = std::get<SignatureFile>(parsed);

    // The key id is compared before any verification, so a file signed by another key reports
    // kKeyIdMismatch rather than kBadSignature.
    if (signature.keyId != key.id) return TrustFailure::kKeyIdMismatch;

    bool readable = true;
    if (!FileSignatureHolds(key, signature, file, readable))
        return readable ? TrustFailure::kBadSignature : TrustFailure::kFileUnreadable;

    // The global signature covers the file signature's bytes followed directly by the trusted
    // comment's bytes, so both are joined into one buffer in that order.
    std::vector<unsigned char> signedComment(signature.signature.begin(),
                                             signature.signature.end());
    signedComment.insert(signedComment.end(), signature.trustedComment.begin(),
                         signature.trustedComment.end());
    if (!Ed25519Verify(key.key, signature.globalSignature, signedComment.data(),
                       signedComment.size()))
        return TrustFailure::kBadCommentSignature;

    // From here on the trusted comment is the signer's.
    if (!CommentNamesFile(signature.trustedComment, remoteName))
        return TrustFailure::kWrongFileName;
    const std::optional<std::uint64_t> timestamp = CommentTimestamp(signature.trustedComment);
    if (!timestamp) return TrustFailure::kNoTimestamp;
    return Verified{*timestamp};
}

}  // namespace quen::trust
