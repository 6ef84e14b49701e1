#pragma once

#include <string_view>

namespace quen::trust {

// Why a public key setting cannot be used.
enum class KeyFailure {
    kNotBase64,         // not one strict base64 text
    kWrongLength,       // not the 42 bytes of algorithm, key id and key
    kUnknownAlgorithm,  // not "Ed": minisign knows no other key
};

// Why a signed file is refused. Each check has its own reason, so that a
// test (or a developer) can tell which one refused; the player sees one
// message for all of them.
enum class TrustFailure {
    kSignatureMissing,      // the .minisig could not be fetched or opened
    kSignatureTooLarge,     // larger than any signature file can be
    kUntrustedCommentLine,  // line 1 is not "untrusted comment: ..."
    kSignatureLine,         // line 2 is not 74 bytes of base64
    kTrustedCommentLine,    // line 3 is not "trusted comment: ..." or too long
    kGlobalSignatureLine,   // line 4 is not 64 bytes of base64
    kTrailingData,          // anything after line 4
    kUnknownAlgorithm,      // neither "ED" (prehashed) nor "Ed" (legacy)
    kKeyIdMismatch,         // signed by another key
    kFileUnreadable,        // the signed file could not be read
    kBadSignature,          // the file is not what was signed
    kBadCommentSignature,   // the trusted comment is not what was signed
    kWrongFileName,         // no "file:<name>" with the name that was requested
    kNoTimestamp,           // no "timestamp:<seconds>"
    kRollback,              // older than the version file already installed
};

// Names for messages to operators and for test output.
std::string_view KeyFailureName(KeyFailure failure);
std::string_view TrustFailureName(TrustFailure failure);

}  // namespace quen::trust
