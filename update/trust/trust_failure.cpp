/*
 * Turns each KeyFailure and each TrustFailure value into a short English phrase for operator
 * messages and test output. Each switch has one case per enumerator and no default.
 */
#include "trust_failure.h"

namespace quen::trust {

std::string_view KeyFailureName(KeyFailure failure) {
    switch (failure) {
        case KeyFailure::kNotBase64:
            return "not base64";
        case KeyFailure::kWrongLength:
            return "not the length of a minisign public key";
        case KeyFailure::kUnknownAlgorithm:
            return "not an Ed25519 minisign key";
    }
    // Reached only for a value outside the enumerators, for example one made by a cast; it yields
    // an empty name.
    return "";
}

std::string_view TrustFailureName(TrustFailure failure) {
    switch (failure) {
        case TrustFailure::kSignatureMissing:
            return "signature missing";
        case TrustFailure::kSignatureTooLarge:
            return "signature file too large";
        case TrustFailure::kUntrustedCommentLine:
            return "untrusted comment line malformed";
        case TrustFailure::kSignatureLine:
            return "signature line malformed";
        case TrustFailure::kTrustedCommentLine:
            return "trusted comment line malformed";
        case TrustFailure::kGlobalSignatureLine:
            return "global signature line malformed";
        case TrustFailure::kTrailingData:
            return "data after the global signature";
        case TrustFailure::kUnknownAlgorithm:
            return "unknown signature algorithm";
        case TrustFailure::kKeyIdMismatch:
            return "signed by another key";
        case TrustFailure::kFileUnreadable:
            return "signed file unreadable";
        case TrustFailure::kBadSignature:
            return "signature does not match the file";
        case TrustFailure::kBadCommentSignature:
            return "trusted comment signature does not match";
        case TrustFailure::kWrongFileName:
            return "signed for another file name";
        case TrustFailure::kNoTimestamp:
            return "no timestamp in the trusted comment";
        case TrustFailure::kRollback:
            return "older than the installed version";
    }
    // Reached only for a value with no case above, so a new TrustFailure without its own case gets
    // an empty name.
    return "";
}

}  // namespace quen::trust
