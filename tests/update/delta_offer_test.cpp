// The delta lines of the server's version file: older launchers read only
// the first word, and the strict reader takes well-formed lines only.
#include "delta_offer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "version_word.h"

namespace quen {
namespace {

// Sixty-four hex digits, the length of a SHA-256 digest written in hex. DigestShort drops one of
// them and DigestNotHex swaps in 'g', so every other case can reuse this one.
const std::string kDigest(64, 'a');
// A well-formed line with five whitespace-separated fields: the word delta, the old version word,
// the archive file name, the size and the digest. Appending it twice gives SameOldWordTwice its
// duplicate old word 1.0.1.
const std::string kLine = "delta 1.0.1 1.0.1_to_1.0.2.qdelta 12345 " + kDigest + "\r\n";

struct OfferCase {
    const char* name;
    std::string text;
    DeltaOfferError error;
    std::size_t offers = 0;
    std::size_t line = 0;  // where it failed
};
// Lets gtest print a failing case by its name rather than by its bytes.
void PrintTo(const OfferCase& c, std::ostream* out) { *out << c.name; }

class DeltaOfferTable : public ::testing::TestWithParam<OfferCase> {};

TEST_P(DeltaOfferTable, Reads) {
    const OfferCase& c = GetParam();
    std::vector<DeltaOffer> offers;
    std::size_t line = 0;
    EXPECT_EQ(ParseDeltaOffers(c.text, offers, &line), c.error)
        << DeltaOfferErrorName(ParseDeltaOffers(c.text, offers));
    EXPECT_EQ(offers.size(), c.offers);
    // The failure line is only checked on failure; the test sets no expectation for it on success.
    if (c.error != DeltaOfferError::kOk) {
        EXPECT_EQ(line, c.line);
    }
    // Whatever follows, the version word is the first line's, as before.
    EXPECT_EQ(ParseVersionWord(c.text), "1.0.2");
}

// Each valid case shows a leniency: LF or CRLF endings, blank lines, tabs between fields, no final
// line end, or extra words after the first line's version word. SizeTooLarge uses a 20-digit
// number, which is above any 64-bit unsigned value.
const OfferCase kOfferCases[] = {
    {"WordOnly", "1.0.2\r\n", DeltaOfferError::kOk},
    {"WordWithoutLineEnd", "1.0.2", DeltaOfferError::kOk},
    {"OneDelta", "1.0.2\r\n" + kLine, DeltaOfferError::kOk, 1},
    {"TwoDeltasLfAndBlankLines", "1.0.2\n\ndelta 1.0.0 a.qdelta 1 " + kDigest + "\n" + kLine + "\n",
     DeltaOfferError::kOk, 2},
    {"TabsBetweenFields", "1.0.2\r\ndelta\t1.0.1\ta.qdelta\t7\t" + kDigest + "\r\n",
     DeltaOfferError::kOk, 1},
    {"FirstLineRestIgnored", "1.0.2 whatever\r\n" + kLine, DeltaOfferError::kOk, 1},
    {"UnknownLine", "1.0.2\r\n" + kLine + "patch x\r\n", DeltaOfferError::kUnknownLine, 0, 3},
    {"TooFewFields", "1.0.2\r\ndelta 1.0.1 a.qdelta 12\r\n", DeltaOfferError::kFieldCount, 0, 2},
    {"TooManyFields", "1.0.2\r\ndelta 1.0.1 a.qdelta 12 " + kDigest + " x\r\n",
     DeltaOfferError::kFieldCount, 0, 2},
    {"OldWordWithSlash", "1.0.2\r\ndelta ../x a.qdelta 1 " + kDigest + "\r\n",
     DeltaOfferError::kBadOldWord, 0, 2},
    {"FileNotQdelta", "1.0.2\r\ndelta 1.0.1 1.0.2.zip 1 " + kDigest + "\r\n",
     DeltaOfferError::kBadFileName, 0, 2},
    {"FileInFolder", "1.0.2\r\ndelta 1.0.1 x/a.qdelta 1 " + kDigest + "\r\n",
     DeltaOfferError::kBadFileName, 0, 2},
    {"FileHidden", "1.0.2\r\ndelta 1.0.1 .a.qdelta 1 " + kDigest + "\r\n",
     DeltaOfferError::kBadFileName, 0, 2},
    {"FileOnlySuffix", "1.0.2\r\ndelta 1.0.1 .qdelta 1 " + kDigest + "\r\n",
     DeltaOfferError::kBadFileName, 0, 2},
    {"SizeNegative", "1.0.2\r\ndelta 1.0.1 a.qdelta -1 " + kDigest + "\r\n",
     DeltaOfferError::kBadSize, 0, 2},
    {"SizeTooLarge", "1.0.2\r\ndelta 1.0.1 a.qdelta 99999999999999999999 " + kDigest + "\r\n",
     DeltaOfferError::kBadSize, 0, 2},
    {"DigestShort", "1.0.2\r\ndelta 1.0.1 a.qdelta 1 " + kDigest.substr(1) + "\r\n",
     DeltaOfferError::kBadDigest, 0, 2},
    {"DigestNotHex", "1.0.2\r\ndelta 1.0.1 a.qdelta 1 " + std::string(64, 'g') + "\r\n",
     DeltaOfferError::kBadDigest, 0, 2},
    {"SameOldWordTwice", "1.0.2\r\n" + kLine + kLine, DeltaOfferError::kDuplicateOldWord, 0, 3},
    {"FromTheNewWord", "1.0.2\r\ndelta 1.0.2 a.qdelta 1 " + kDigest + "\r\n",
     DeltaOfferError::kFromNewWord, 0, 2},
};

// Names each instance after its case, such as Lines/DeltaOfferTable.Reads/OneDelta.
INSTANTIATE_TEST_SUITE_P(Lines, DeltaOfferTable, ::testing::ValuesIn(kOfferCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A written line must survive the strict reader unchanged: old word, file name, size and digest.
TEST(DeltaOffer, WrittenLinesReadBackAndNamesNeverMeetArchives) {
    DeltaOffer offer;
    offer.oldWord = "1.0.1";
    offer.file = DeltaArchiveName("1.0.1", "1.0.2");
    offer.size = 987654321;
    // One byte repeated in every position, so the digest can be compared after the hex round trip.
    offer.sha256.fill(0x5c);
    std::vector<DeltaOffer> read;
    ASSERT_EQ(ParseDeltaOffers("1.0.2\r\n" + DeltaOfferLine(offer), read), DeltaOfferError::kOk);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].oldWord, offer.oldWord);
    EXPECT_EQ(read[0].file, "1.0.1_to_1.0.2.qdelta");
    EXPECT_EQ(read[0].size, offer.size);
    EXPECT_EQ(read[0].sha256, offer.sha256);
    // "<word>.zip" and its signature always end otherwise.
    const std::string name = DeltaArchiveName("a.zip", "b.zip");
    EXPECT_NE(name.substr(name.size() - 4), ".zip");
    EXPECT_NE(name.substr(name.size() - 8), ".minisig");
}

}  // namespace
}  // namespace quen
