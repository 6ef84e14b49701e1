// minisign's signature files and public key lines from a server or a
// settings file: read strictly, so that what is read is the one text that
// writes it again, and base64 has one text for each byte string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base64.h"
#include "fuzz_check.h"
#include "minisign_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace quen::trust;

    auto parsed = ParseSignatureFile(text);
    if (const auto* signature = std::get_if<SignatureFile>(&parsed)) {
        FUZZ_CHECK(signature->trustedComment.size() <= kMaxTrustedComment);
        FUZZ_CHECK(signature->trustedComment.find_first_of(std::string("\n\0", 2)) ==
                   std::string::npos);
        auto again = ParseSignatureFile(FormatSignatureFile("fuzz", *signature));
        const auto* same = std::get_if<SignatureFile>(&again);
        FUZZ_CHECK(same != nullptr);
        FUZZ_CHECK(same->algorithm == signature->algorithm);
        FUZZ_CHECK(same->keyId == signature->keyId);
        FUZZ_CHECK(same->signature == signature->signature);
        FUZZ_CHECK(same->trustedComment == signature->trustedComment);
        FUZZ_CHECK(same->globalSignature == signature->globalSignature);
    }

    if (const auto bytes = DecodeBase64(text))
        FUZZ_CHECK(EncodeBase64(bytes->data(), bytes->size()) == text);
    if (const auto key = ParsePublicKey(text)) FUZZ_CHECK(text.size() == 56 && text[0] == 'R');
    CommentNamesFile(text, "1.0.2.zip");
    CommentTimestamp(text);
    return 0;
}
