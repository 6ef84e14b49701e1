/*
 * Reads and writes the public key line and the four-line signature file, and pulls fields out of a
 * trusted comment. ParseSignatureFile walks the text with Lines, which returns one line at a time
 * and rejects it when it is longer than the limit for that position, so each base64 line has its
 * length checked before it is decoded. The decoded bytes are then split at fixed offsets: two
 * bytes of algorithm, eight of key id, then the key or signature. FormatSignatureFile writes the
 * same layout back, and the comment helpers only scan tab-separated fields; none of them checks a
 * signature.
 */
#include "minisign_format.h"

#include <algorithm>
#include <cstring>

#include "base64.h"

namespace quen::trust {
namespace {

constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
// Base64 lengths of the fixed-size lines.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// A signature line holds 2 + 8 + 64 = 74 bytes, so it encodes to 100 characters; the 42-byte
// public key encodes to 56, and a lone 64-byte signature to 88.
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::size_t kEncodedPublicKey = (kPublicKeyBytes + 2) / 3 * 4;
constexpr std::size_t kEncodedSignatureLine = (kSignatureLineBytes + 2) / 3 * 4;
constexpr std::size_t kEncodedGlobalSignature = (64 + 2) / 3 * 4;

// Splits off the next line. nullopt when no bytes are left or the line is
// longer than `limit` (checked before anything is copied).
struct Lines {
    std::string_view rest;
    bool sawEnd = false;  // the last line had no line end

    std::optional<std::string_view> Next(std::size_t limit) {
        // Once rest is empty, Next returns nullopt, so a file that ends early fails at the first
        // line it lacks.
        if (rest.empty() || sawEnd) return std::nullopt;
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // After an LF the remainder starts just past it. A file ending in LF therefore leaves rest
        // empty, while "\n\n" leaves "\n", which the caller reports as trailing data.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (end == std::string_view::npos) sawEnd = true;
        // One CR before the LF is dropped before the length check, so a CR LF line gets the same
        // limit as an LF line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > limit) return std::nullopt;
        // minisign reads lines as C strings and trims their line ends: a NUL
        // or a CR inside a line would make it see another text than we do
        // (it will not even sign a comment that holds a CR).
        if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
            return std::nullopt;
        return line;
    }
};

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

template <std::size_t N>
void CopyTo(std::array<unsigned char, N>& target, const unsigned char* source) {
    std::memcpy(target.data(), source, N);
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view line, KeyFailure* why) {
    auto fail = [why](KeyFailure failure) -> std::optional<PublicKey> {
        if (why) *why = failure;
        return std::nullopt;
    };
    // A line of the wrong length is classed by whether it still decodes. A valid 52-character
    // base64 text gives kWrongLength, while a 55-character text gives kNotBase64.
    if (line.size() != kEncodedPublicKey) {
        // Tell a text that is no base64 at all from a key cut short.
        return fail(line.size() % 4 == 0 && DecodeBase64(line) ? KeyFailure::kWrongLength
                                                               : KeyFailure::kNotBase64);
    }
    const auto bytes = DecodeBase64(line);
    if (!bytes) return fail(KeyFailure::kNotBase64);
    // A 56-character text of 42 bytes needs no padding. A padded one decodes to 40 or 41 bytes and
    // lands here.
    if (bytes->size() != kPublicKeyBytes) return fail(KeyFailure::kWrongLength);
    if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != kKeyAlgorithm)
        return fail(KeyFailure::kUnknownAlgorithm);
    PublicKey key;
    // The id follows the two algorithm bytes, and the key follows the id at offset 10.
    CopyTo(key.id, bytes->data() + 2);
    CopyTo(key.key, bytes->data() + 10);
    return key;
}

std::variant<SignatureFile, TrustFailure> ParseSignatureFile(std::string_view bytes) {
    // The size cap comes first, so an oversized file is rejected without scanning any lines.
    if (bytes.size() > kMaxSignatureFileBytes) return TrustFailure::kSignatureTooLarge;
    Lines lines{bytes};
    SignatureFile signature;

    const auto untrusted = lines.Next(kMaxUntrustedCommentLine);
    if (!untrusted || !StartsWith(*untrusted, kUntrustedCommentPrefix))
        return TrustFailure::kUntrustedCommentLine;

    const auto encoded = lines.Next(kEncodedSignatureLine);
    // The limit passed to Next equals the exact encoded length, so a longer line is refused
    // without decoding and a shorter one is refused here.
    if (!encoded || encoded->size() != kEncodedSignatureLine) return TrustFailure::kSignatureLine;
    const auto decoded = DecodeBase64(*encoded);
    if (!decoded || decoded->size() != kSignatureLineBytes) return TrustFailure::kSignatureLine;
    const std::string_view algorithm(reinterpret_cast<const char*>(decoded->data()), 2);
    if (algorithm == kPrehashedAlgorithm)
        signature.algorithm = SignatureAlgorithm::kPrehashed;
    else if (algorithm == kLegacyAlgorithm)
        signature.algorithm = SignatureAlgorithm::kLegacy;
    else
        return TrustFailure::kUnknownAlgorithm;
    CopyTo(signature.keyId, decoded->data() + 2);
    CopyTo(signature.signature, decoded->data() + 10);

    // The limit covers the prefix plus the longest trusted comment, so the comment is capped at
    // kMaxTrustedComment characters.
    const auto trusted = lines.Next(kTrustedCommentPrefix.size() + kMaxTrustedComment);
    if (!trusted || !StartsWith(*trusted, kTrustedCommentPrefix))
        return TrustFailure::kTrustedCommentLine;
    // The comment is copied without its prefix, so it outlives the input text.
    signature.trustedComment = trusted->substr(kTrustedCommentPrefix.size());

    const auto global = lines.Next(kEncodedGlobalSignature);
    if (!global || global->size() != kEncodedGlobalSignature)
        return TrustFailure::kGlobalSignatureLine;
    const auto globalBytes = DecodeBase64(*global);
    if (!globalBytes || globalBytes->size() != 64) return TrustFailure::kGlobalSignatureLine;
    CopyTo(signature.globalSignature, globalBytes->data());

    // Anything after the fourth line, even a lone empty line, makes the whole file invalid.
    if (!lines.rest.empty()) return TrustFailure::kTrailingData;
    return signature;
}

std::string FormatSignatureFile(std::string_view untrustedComment, const SignatureFile& signature) {
    std::array<unsigned char, kSignatureLineBytes> line{};
    // Any algorithm other than kPrehashed is written as the legacy tag.
    const std::string_view algorithm = signature.algorithm == SignatureAlgorithm::kPrehashed
                                           ? kPrehashedAlgorithm
                                           : kLegacyAlgorithm;
    std::memcpy(line.data(), algorithm.data(), 2);
    std::memcpy(line.data() + 2, signature.keyId.data(), signature.keyId.size());
    std::memcpy(line.data() + 10, signature.signature.data(), signature.signature.size());
    std::string text;
    // Every line, the last included, ends with a single LF.
    text.append(kUntrustedCommentPrefix).append(untrustedComment).append("\n");
    text.append(EncodeBase64(line.data(), line.size())).append("\n");
    text.append(kTrustedCommentPrefix).append(signature.trustedComment).append("\n");
    text.append(EncodeBase64(signature.globalSignature.data(), signature.globalSignature.size()))
        .append("\n");
    return text;
}

bool CommentNamesFile(std::string_view trustedComment, std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = trustedComment.find('\t', start);
        // When no tab remains, tab - start is past the end and substr clamps it, so the last field
        // runs to the end of the comment.
        const std::string_view field = trustedComment.substr(start, tab - start);
        // The name must match the whole field. With the comment "timestamp:1\tfile:a.tar", the
        // name "a.tar" matches, but "a" does not.
        if (StartsWith(field, "file:") && field.substr(5) == name) return true;
        if (tab == std::string_view::npos) return false;
        start = tab + 1;
    }
}

std::optional<std::uint64_t> CommentTimestamp(std::string_view trustedComment) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = trustedComment.find('\t', start);
        const std::string_view field = trustedComment.substr(start, tab - start);
        // Only the first timestamp field is read; a later one is never examined.
        if (StartsWith(field, "timestamp:")) {
            const std::string_view digits = field.substr(10);
            // At most 19 digits keeps the value below 10^19, under the uint64 maximum of about 1.8
            // × 10^19, so the loop cannot overflow. An empty value or any non-digit gives nullopt.
            if (digits.empty() || digits.size() > 19) return std::nullopt;
            std::uint64_t seconds = 0;
            for (const char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                seconds = seconds * 10 + std::uint64_t(c - '0');
            }
            return seconds;
        }
        if (tab == std::string_view::npos) return std::nullopt;
        start = tab + 1;
    }
}

}  // namespace quen::trust
