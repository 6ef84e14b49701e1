// The signature check against files signed by the real minisign (Debian's
// /usr/bin/minisign), with keys made at test time: what minisign accepts we
// accept, and each way a signature can be wrong is refused for its reason.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "minisign_tool.h"
#include "signature_check.h"
#include "zip_fixtures.h"

namespace quen::trust {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKey;

// Each test makes two fresh key pairs and a 300,000-byte patterned 1.0.2.zip in a scratch dir.
// Signatures are read from the file name plus .minisig.
class MinisignSigned : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = testing::MakeMinisignKey(dir_.path(), "operator");
        other_ = testing::MakeMinisignKey(dir_.path(), "stranger");
        // Both public lines must parse, because Verify dereferences the parsed key without
        // checking.
        ASSERT_TRUE(ParsePublicKey(key_.publicLine));
        ASSERT_TRUE(ParsePublicKey(other_.publicLine));
        testing::WriteFile(file(), testing::PatternBytes(300000, 7));
    }
    fs::path file() const { return dir_ / "1.0.2.zip"; }
    fs::path signature() const { return dir_ / "1.0.2.zip.minisig"; }
    // name is the file name expected in the trusted comment's file: field.
    std::variant<Verified, TrustFailure> Verify(const MinisignKey& key,
                                                const std::string& name = "1.0.2.zip") const {
        return VerifySignedFile(*ParsePublicKey(key.publicLine), file(), signature(), name);
    }
    void ExpectRefused(const std::variant<Verified, TrustFailure>& result, TrustFailure why) {
        ASSERT_TRUE(std::holds_alternative<TrustFailure>(result));
        EXPECT_EQ(std::get<TrustFailure>(result), why)
            << TrustFailureName(std::get<TrustFailure>(result));
    }

    testing::ScratchDir dir_;
    MinisignKey key_, other_;
};

TEST_F(MinisignSigned, PrehashedAndLegacySignaturesAreAccepted) {
    // The empty option gives minisign's default signature and -l a legacy one; both must verify.
    for (const char* legacy : {"", "-l"}) {
        ASSERT_TRUE(testing::MinisignSign(
            key_, file(), std::string(legacy) + " -t 'timestamp:1700000123\tfile:1.0.2.zip'"));
        const auto result = Verify(key_);
        ASSERT_TRUE(std::holds_alternative<Verified>(result))
            << legacy << ": " << TrustFailureName(std::get<TrustFailure>(result));
        EXPECT_EQ(std::get<Verified>(result).timestamp, 1700000123u);
    }
}

// A zero-byte file signed with minisign's own trusted comment is accepted in both forms.
TEST_F(MinisignSigned, DefaultTrustedCommentAndEmptyFile) {
    testing::WriteFile(file(), "");
    for (const char* legacy : {"", "-l"}) {
        ASSERT_TRUE(testing::MinisignSign(key_, file(), legacy));
        EXPECT_TRUE(std::holds_alternative<Verified>(Verify(key_))) << legacy;
    }
}

TEST_F(MinisignSigned, AnotherKeyIsRefusedByItsKeyId) {
    ASSERT_TRUE(testing::MinisignSign(other_, file()));
    ExpectRefused(Verify(key_), TrustFailure::kKeyIdMismatch);
}

// The second signing overwrites the stranger's signature with the operator's. The forged key
// carries the operator's id, so the id check passes and only the key bytes can refuse it.
TEST_F(MinisignSigned, TheKeyItselfIsChecked_NotOnlyItsId) {
    ASSERT_TRUE(testing::MinisignSign(other_, file()));
    // The stranger's key under the operator's key id.
    PublicKey forged = *ParsePublicKey(other_.publicLine);
    forged.id = ParsePublicKey(key_.publicLine)->id;
    ASSERT_TRUE(testing::MinisignSign(key_, file()));
    ExpectRefused(VerifySignedFile(forged, file(), signature(), "1.0.2.zip"),
                  TrustFailure::kBadSignature);
}

TEST_F(MinisignSigned, EachPartIsChecked) {
    for (const char* legacy : {"", "-l"}) {
        SCOPED_TRACE(legacy);
        ASSERT_TRUE(testing::MinisignSign(key_, file(), legacy));
        const std::string signed_ = testing::ReadFile(signature());
        const std::string original = testing::ReadFile(file());

        std::string changed = original;
        // Flips one bit halfway through the 300,000 bytes.
        changed[150000] ^= 1;
        testing::WriteFile(file(), changed);
        ExpectRefused(Verify(key_), TrustFailure::kBadSignature);
        testing::WriteFile(file(), original);

        std::string comment = signed_;
        // 14 is the length of "file:1.0.2.zip". The trusted comment is signed on its own, so
        // editing it fails that check.
        comment.replace(comment.find("file:1.0.2.zip"), 14, "file:1.0.3.zip");
        testing::WriteFile(signature(), comment);
        ExpectRefused(Verify(key_, "1.0.3.zip"), TrustFailure::kBadCommentSignature);

        testing::WriteFile(signature(), signed_);
        ExpectRefused(Verify(key_, "1.0.3.zip"), TrustFailure::kWrongFileName);
        // With the original signature, the expected name must match the file: field exactly;
        // neither another name nor a prefix of it passes.
        ExpectRefused(Verify(key_, "1.0.2"), TrustFailure::kWrongFileName);
        // The file and signature are restored by now, so the unchanged pair verifies again.
        EXPECT_TRUE(std::holds_alternative<Verified>(Verify(key_)));
    }
}

TEST_F(MinisignSigned, ATrustedCommentWithoutTimeIsRefused) {
    ASSERT_TRUE(testing::MinisignSign(key_, file(), "-t 'file:1.0.2.zip'"));
    ExpectRefused(Verify(key_), TrustFailure::kNoTimestamp);
}

TEST_F(MinisignSigned, MissingSignatureOrFile) {
    // No signature has been written yet in this test.
    ExpectRefused(Verify(key_), TrustFailure::kSignatureMissing);
    ASSERT_TRUE(testing::MinisignSign(key_, file()));
    fs::remove(file());
    ExpectRefused(Verify(key_), TrustFailure::kFileUnreadable);
}

}  // namespace
}  // namespace quen::trust
