// minisign's public key and signature formats, read strictly: tables of
// well-formed and malformed texts.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "base64.h"
#include "minisign_format.h"

namespace quen::trust {
namespace {

// A public key line as minisign writes one (made by `minisign -G`).
const std::string kPublicKey = "RWQvz6wxVYPWGyMmAejkyL1W3DQgub6NuNwTqmwEjyndRs2hOVdclkWL";

// kPublicKey decodes to 42 bytes: two algorithm bytes, the 8-byte key id and the 32-byte key,
// whose first and last bytes are checked here.
TEST(PublicKey, ReadsAlgorithmKeyIdAndKey) {
    const auto key = ParsePublicKey(kPublicKey);
    ASSERT_TRUE(key);
    // minisign prints this key id as 1BD6835531ACCF2F: little-endian bytes.
    EXPECT_EQ(key->id, (KeyId{0x2f, 0xcf, 0xac, 0x31, 0x55, 0x83, 0xd6, 0x1b}));
    EXPECT_EQ(key->key[0], 0x23);
    EXPECT_EQ(key->key[31], 0x8b);
}

// One malformed key text and the failure ParsePublicKey must report for it.
struct BadKey {
    const char* name;
    std::string text;
    KeyFailure why;
};
void PrintTo(const BadKey& c, std::ostream* out) { *out << c.name; }

class PublicKeyRefused : public ::testing::TestWithParam<BadKey> {};

TEST_P(PublicKeyRefused, WithItsReason) {
    // Value-initialised so the comparison is defined even if ParsePublicKey leaves it unset.
    KeyFailure why{};
    EXPECT_FALSE(ParsePublicKey(GetParam().text, &why));
    EXPECT_EQ(why, GetParam().why) << KeyFailureName(why);
}

// Texts with a newline, a trailing blank or a foreign character fail as not base64 before any
// length check; CutShort keeps 52 of the 56 characters, which decode to 39 bytes instead of 42.
INSTANTIATE_TEST_SUITE_P(
    Table, PublicKeyRefused,
    ::testing::Values(
        BadKey{"Empty", "", KeyFailure::kNotBase64},
        BadKey{"WholeFile",
               "untrusted comment: minisign public key 1BD6835531ACCF2F\n" + kPublicKey,
               KeyFailure::kNotBase64},
        BadKey{"TrailingBlank", kPublicKey + " ", KeyFailure::kNotBase64},
        BadKey{"CharacterOutsideBase64", "RWQvz6wxVYPWGyMmAejkyL1W3DQgub6NuNwTqmwEjyndRs2hOVdclk*L",
               KeyFailure::kNotBase64},
        BadKey{"CutShort", kPublicKey.substr(0, 52), KeyFailure::kWrongLength},
        // A secret key line: base64, but 158 bytes.
        BadKey{
            "SecretKeyLine",
            EncodeBase64(reinterpret_cast<const unsigned char*>(std::string(158, 'E').data()), 158),
            KeyFailure::kWrongLength},
        // 42 bytes, but a signature's algorithm "ED" where a key has "Ed".
        BadKey{"OtherAlgorithm",
               EncodeBase64(reinterpret_cast<const unsigned char*>(
                                (std::string("ED") + std::string(40, '\x01')).data()),
                            42),
               KeyFailure::kUnknownAlgorithm}),
    [](const auto& info) { return std::string(info.param.name); });

// Exactly one text is accepted for each byte string: padded to a multiple of four characters, '='
// only at the end, no line breaks and zero fill bits.
TEST(Base64, DecodesOnlyCanonicalText) {
    EXPECT_EQ(DecodeBase64("TWFu"), (std::vector<unsigned char>{'M', 'a', 'n'}));
    EXPECT_EQ(DecodeBase64("TWE="), (std::vector<unsigned char>{'M', 'a'}));
    EXPECT_EQ(DecodeBase64("TQ=="), (std::vector<unsigned char>{'M'}));
    // The same bytes with non-zero fill bits: another text for them.
    EXPECT_FALSE(DecodeBase64("TWF="));
    // In TR== the last character carries four fill bits, and R has them as 0001 where Q has 0000.
    EXPECT_FALSE(DecodeBase64("TR=="));
    // Unpadded text is refused even though its bytes would be clear.
    EXPECT_FALSE(DecodeBase64("TWE"));
    // Padding before the final group.
    EXPECT_FALSE(DecodeBase64("T=E="));
    // Padding with no data at all.
    EXPECT_FALSE(DecodeBase64("===="));
    // A line break inside the text.
    EXPECT_FALSE(DecodeBase64("TW\nE="));
}

// A signature file with recognisable fields.
SignatureFile Sample() {
    // Key id 1 to 8, signature bytes 0 to 63 and global signature 255 down to 192, so a field read
    // from the wrong place or swapped with another would not compare equal.
    SignatureFile signature;
    signature.algorithm = SignatureAlgorithm::kPrehashed;
    for (std::size_t i = 0; i < 8; ++i) signature.keyId[i] = static_cast<unsigned char>(i + 1);
    for (std::size_t i = 0; i < 64; ++i) {
        signature.signature[i] = static_cast<unsigned char>(i);
        signature.globalSignature[i] = static_cast<unsigned char>(255 - i);
    }
    signature.trustedComment = "timestamp:1700000000\tfile:1.0.2.zip\thashed";
    return signature;
}

// Formatted once; Line and WithAlgorithm cut every malformed variant below out of this text.
const std::string kSample = FormatSignatureFile("signature from minisign secret key", Sample());

TEST(SignatureFile, ReadsWhatIsWrittenWithEitherLineEnd) {
    std::string crlf;
    // Rewrites every LF as CRLF.
    for (const char c : kSample) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Drops the last character, the final line end, so the file stops right after the global
    // signature.
    const std::string noFinalLineEnd = kSample.substr(0, kSample.size() - 1);
    for (const std::string& text : {kSample, crlf, noFinalLineEnd}) {
        auto parsed = ParseSignatureFile(text);
        ASSERT_TRUE(std::holds_alternative<SignatureFile>(parsed));
        const SignatureFile& got = std::get<SignatureFile>(parsed);
        EXPECT_EQ(got.algorithm, SignatureAlgorithm::kPrehashed);
        EXPECT_EQ(got.keyId, Sample().keyId);
        EXPECT_EQ(got.signature, Sample().signature);
        EXPECT_EQ(got.trustedComment, Sample().trustedComment);
        EXPECT_EQ(got.globalSignature, Sample().globalSignature);
    }
    // The legacy algorithm must also come back from its own algorithm bytes after a round trip.
    SignatureFile legacy = Sample();
    legacy.algorithm = SignatureAlgorithm::kLegacy;
    auto parsed = ParseSignatureFile(FormatSignatureFile("c", legacy));
    ASSERT_TRUE(std::holds_alternative<SignatureFile>(parsed));
    EXPECT_EQ(std::get<SignatureFile>(parsed).algorithm, SignatureAlgorithm::kLegacy);
}

// Line `n` of kSample, counted from 1, without its LF.
std::string Line(int n) {
    std::size_t start = 0;
    for (int i = 1; i < n; ++i) start = kSample.find('\n', start) + 1;
    return kSample.substr(start, kSample.find('\n', start) - start);
}
std::string Lines(const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    return a + "\n" + b + "\n" + c + "\n" + d + "\n";
}
// Overwrites the first two decoded bytes of the signature line, the algorithm, and re-encodes
// them, so the line keeps its length and only the algorithm is wrong.
std::string WithAlgorithm(const char* algorithm) {
    std::vector<unsigned char> bytes = *DecodeBase64(Line(2));
    bytes[0] = static_cast<unsigned char>(algorithm[0]);
    bytes[1] = static_cast<unsigned char>(algorithm[1]);
    return Lines(Line(1), EncodeBase64(bytes.data(), bytes.size()), Line(3), Line(4));
}

// One malformed signature text and the TrustFailure ParseSignatureFile must return for it.
struct BadSignature {
    const char* name;
    std::string text;
    TrustFailure why;
};
void PrintTo(const BadSignature& c, std::ostream* out) { *out << c.name; }

class SignatureFileRefused : public ::testing::TestWithParam<BadSignature> {};

TEST_P(SignatureFileRefused, WithItsReason) {
    auto parsed = ParseSignatureFile(GetParam().text);
    ASSERT_TRUE(std::holds_alternative<TrustFailure>(parsed));
    EXPECT_EQ(std::get<TrustFailure>(parsed), GetParam().why)
        << TrustFailureName(std::get<TrustFailure>(parsed));
}

// Each case breaks one line and expects the failure named for that line. The signature line is 74
// bytes (2 algorithm, 8 key id, 64 signature) in 100 characters, so 96 characters give 72 bytes
// and four more characters after its padding give too many. The global signature is 64 bytes in 88
// characters, so 84 give 63. Huge is refused for its size and not for its trailing lines.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureFileRefused,
    ::testing::Values(
        BadSignature{"Empty", "", TrustFailure::kUntrustedCommentLine},
        BadSignature{"NoUntrustedPrefix", Lines("signature", Line(2), Line(3), Line(4)),
                     TrustFailure::kUntrustedCommentLine},
        BadSignature{
            "UntrustedCommentTooLong",
            Lines("untrusted comment: " + std::string(1100, 'x'), Line(2), Line(3), Line(4)),
            TrustFailure::kUntrustedCommentLine},
        BadSignature{"SignatureLineCutShort",
                     Lines(Line(1), Line(2).substr(0, 96), Line(3), Line(4)),
                     TrustFailure::kSignatureLine},
        BadSignature{"SignatureLineTooLong", Lines(Line(1), Line(2) + "AAAA", Line(3), Line(4)),
                     TrustFailure::kSignatureLine},
        BadSignature{"SignatureLineNotBase64",
                     Lines(Line(1), "!" + Line(2).substr(1), Line(3), Line(4)),
                     TrustFailure::kSignatureLine},
        BadSignature{"UnknownAlgorithm", WithAlgorithm("Ex"), TrustFailure::kUnknownAlgorithm},
        BadSignature{"NoTrustedPrefix",
                     Lines(Line(1), Line(2), "timestamp:1\tfile:1.0.2.zip", Line(4)),
                     TrustFailure::kTrustedCommentLine},
        BadSignature{"TrustedCommentTooLong",
                     Lines(Line(1), Line(2), "trusted comment: " + std::string(9000, 'x'), Line(4)),
                     TrustFailure::kTrustedCommentLine},
        BadSignature{"NulInTrustedComment",
                     Lines(Line(1), Line(2), Line(3) + std::string(1, '\0') + "x", Line(4)),
                     TrustFailure::kTrustedCommentLine},
        // One CR before the line end is a CRLF file; any other is refused.
        BadSignature{"CarriageReturnEndsTrustedComment",
                     Lines(Line(1), Line(2), Line(3) + "\r\r", Line(4)),
                     TrustFailure::kTrustedCommentLine},
        BadSignature{"CarriageReturnInTrustedComment",
                     Lines(Line(1), Line(2), Line(3) + "\rx", Line(4)),
                     TrustFailure::kTrustedCommentLine},
        BadSignature{"GlobalSignatureMissing", Line(1) + "\n" + Line(2) + "\n" + Line(3) + "\n",
                     TrustFailure::kGlobalSignatureLine},
        BadSignature{"GlobalSignatureCutShort",
                     Lines(Line(1), Line(2), Line(3), Line(4).substr(0, 84)),
                     TrustFailure::kGlobalSignatureLine},
        BadSignature{"TrailingLine", kSample + "untrusted comment: more\n",
                     TrustFailure::kTrailingData},
        BadSignature{"Huge", kSample + std::string(20000, '\n'), TrustFailure::kSignatureTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

// A name matches only as the whole value of a field named exactly file, so a shorter or longer
// name and a field such as myfile are refused; the field may also come first.
TEST(TrustedComment, NamesTheFileByAWholeField) {
    const std::string comment = "timestamp:1700000000\tfile:1.0.2.zip\thashed";
    EXPECT_TRUE(CommentNamesFile(comment, "1.0.2.zip"));
    EXPECT_FALSE(CommentNamesFile(comment, "1.0.2"));
    EXPECT_FALSE(CommentNamesFile(comment, "1.0.2.zi"));
    EXPECT_FALSE(CommentNamesFile("timestamp:1\tfile:1.0.2.zip.old", "1.0.2.zip"));
    EXPECT_FALSE(CommentNamesFile("timestamp:1\tmyfile:1.0.2.zip", "1.0.2.zip"));
    EXPECT_TRUE(CommentNamesFile("file:QuenVerInfo.ver", "QuenVerInfo.ver"));

    // The timestamp field may come anywhere and needs one or more digits only; the twenty nines
    // hold more than 64 bits and are refused rather than wrapped.
    EXPECT_EQ(CommentTimestamp(comment), 1700000000u);
    EXPECT_EQ(CommentTimestamp("file:x\ttimestamp:42"), 42u);
    EXPECT_FALSE(CommentTimestamp("file:x"));
    EXPECT_FALSE(CommentTimestamp("timestamp:\tfile:x"));
    EXPECT_FALSE(CommentTimestamp("timestamp:12a\tfile:x"));
    EXPECT_FALSE(CommentTimestamp("timestamp:99999999999999999999\tfile:x"));
}

}  // namespace
}  // namespace quen::trust
