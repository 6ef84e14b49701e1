#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sha256.h"

namespace quen {

// The server's version file may list, after its first line (the version
// word, all that older launchers read), the delta archives it offers:
//
//   delta <old version word> <file name> <size> <sha256>
//
// one per line, ending in CRLF or LF. A launcher whose version word is the
// old word may fetch that file instead of "<word>.zip".
struct DeltaOffer {
    std::string oldWord;
    std::string file;
    std::uint64_t size = 0;
    delta::Sha256Digest sha256{};
};

// Delta archives end with this, so that their names can never be
// "<word>.zip", "<word>.zip.minisig" or a file of the launcher's own.
inline constexpr std::string_view kDeltaSuffix = ".qdelta";

// The archive name quenpatch-make gives the delta from `from` to `to`.
std::string DeltaArchiveName(std::string_view from, std::string_view to);

enum class DeltaOfferError {
    kOk,
    kUnknownLine,  // a line after the first that is neither empty nor a delta line
    kFieldCount,   // a delta line without exactly five fields
    kBadOldWord,   // not a version word that can name a file
    kBadFileName,  // not a plain file name ending in ".qdelta"
    kBadSize,      // not a decimal number
    kBadDigest,    // not 64 hex digits
    kDuplicateOldWord,
    kFromNewWord,  // a delta from the version the file announces
};

const char* DeltaOfferErrorName(DeltaOfferError error);

// The line that lists `offer` (with CRLF, as the version file's first line).
std::string DeltaOfferLine(const DeltaOffer& offer);

// Reads the delta lines of a version file's text. Strict: any line after
// the first that is not empty and not a well-formed delta line fails the
// whole list, and `line` says which (1-based).
DeltaOfferError ParseDeltaOffers(std::string_view text, std::vector<DeltaOffer>& offers,
                                 std::size_t* line = nullptr);

// The offer for `localWord` in the version file at `path`, if it lists one
// and its delta lines all read well. A version file whose delta lines do not
// read offers none: the launcher then takes the full patch, as it always did.
std::optional<DeltaOffer> FindDeltaOffer(const char* path, const std::string& localWord);

}  // namespace quen
