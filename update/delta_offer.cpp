/*
 * Reads and writes the delta lines of a version file. ParseDeltaOffers skips the first line,
 * splits each later line into fields separated by spaces or tabs, and checks the fields in order.
 * On the first bad line it empties the output and reports that line's number. FindDeltaOffer reads
 * a whole file through the parser and picks the offer for one old word, so a file that cannot be
 * opened or has one bad line offers nothing. DeltaOfferLine writes the form the parser reads back.
 */
#include "delta_offer.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>

#include "version_word.h"

namespace quen {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Runs of spaces and tabs count as one separator, and leading or trailing ones give no field, so "
// delta  a\tb " yields three fields.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !IsSpace(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// Refuses the bare suffix (the name must be longer), names over 255 bytes, a leading dot, any
// "..", either slash, control bytes, space and DEL. Bytes of 0x80 and above pass.
bool IsPlainFileName(std::string_view name) {
    if (name.size() <= kDeltaSuffix.size() || name.size() > 255) return false;
    if (name.substr(name.size() - kDeltaSuffix.size()) != kDeltaSuffix) return false;
    if (name.front() == '.' || name.find("..") != name.npos) return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x21 || byte == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::string DeltaArchiveName(std::string_view from, std::string_view to) {
    return std::string(from) + "_to_" + std::string(to) + std::string(kDeltaSuffix);
}

const char* DeltaOfferErrorName(DeltaOfferError error) {
    switch (error) {
        case DeltaOfferError::kOk:
            return "ok";
        case DeltaOfferError::kUnknownLine:
            return "unknown-line";
        case DeltaOfferError::kFieldCount:
            return "field-count";
        case DeltaOfferError::kBadOldWord:
            return "bad-old-word";
        case DeltaOfferError::kBadFileName:
            return "bad-file-name";
        case DeltaOfferError::kBadSize:
            return "bad-size";
        case DeltaOfferError::kBadDigest:
            return "bad-digest";
        case DeltaOfferError::kDuplicateOldWord:
            return "duplicate-old-word";
        case DeltaOfferError::kFromNewWord:
            return "from-new-word";
    }
    return "unknown";
}

std::string DeltaOfferLine(const DeltaOffer& offer) {
    return "delta " + offer.oldWord + " " + offer.file + " " + std::to_string(offer.size) + " " +
           delta::ToHex(offer.sha256) + "\r\n";
}

DeltaOfferError ParseDeltaOffers(std::string_view text, std::vector<DeltaOffer>& offers,
                                 std::size_t* line) {
    offers.clear();
    // The announced word comes from the same text, so that an offer starting from it can be
    // refused below.
    const std::string newWord = ParseVersionWord(text);
    std::set<std::string> seen;
    std::size_t number = 0;
    // Dropping the list built so far means a caller never sees part of a failed list. `number` is
    // the 1-based number of the line just read.
    auto fail = [&](DeltaOfferError error) {
        if (line) *line = number;
        offers.clear();
        return error;
    };
    while (!text.empty()) {
        // With no LF left, the rest of the text is the last line and the loop ends after it. A
        // final LF leaves the text empty, so it adds no empty line.
        const std::size_t end = text.find('\n');
        std::string_view current = text.substr(0, end);
        text.remove_prefix(end == text.npos ? text.size() : end + 1);
        if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
        if (++number == 1) continue;  // the version word's line, as it always was
        const std::vector<std::string_view> f = Fields(current);
        // Blank lines, and lines of only spaces or tabs, are allowed anywhere after the first.
        if (f.empty()) continue;
        if (f[0] != "delta") return fail(DeltaOfferError::kUnknownLine);
        if (f.size() != 5) return fail(DeltaOfferError::kFieldCount);
        DeltaOffer offer;
        offer.oldWord = std::string(f[1]);
        if (!IsSafeVersionWord(offer.oldWord)) return fail(DeltaOfferError::kBadOldWord);
        offer.file = std::string(f[2]);
        if (!IsPlainFileName(offer.file)) return fail(DeltaOfferError::kBadFileName);
        const std::string_view size = f[3];
        const auto [at, error] =
            std::from_chars(size.data(), size.data() + size.size(), offer.size);
        if (error != std::errc() || at != size.data() + size.size())
            return fail(DeltaOfferError::kBadSize);
        const auto digest = delta::Sha256FromHex(f[4]);
        if (!digest) return fail(DeltaOfferError::kBadDigest);
        offer.sha256 = *digest;
        // These two checks come after every field check, so a malformed line reports its field
        // error first. A duplicate of the new word reports kFromNewWord.
        if (offer.oldWord == newWord) return fail(DeltaOfferError::kFromNewWord);
        if (!seen.insert(offer.oldWord).second) return fail(DeltaOfferError::kDuplicateOldWord);
        offers.push_back(std::move(offer));
    }
    return DeltaOfferError::kOk;
}

std::optional<DeltaOffer> FindDeltaOffer(const char* path, const std::string& localWord) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    std::vector<DeltaOffer> offers;
    if (ParseDeltaOffers(text, offers) != DeltaOfferError::kOk) return std::nullopt;
    for (DeltaOffer& offer : offers)
        if (offer.oldWord == localWord) return std::move(offer);
    return std::nullopt;
}

}  // namespace quen
