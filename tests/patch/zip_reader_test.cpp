/*
 * Tests ZipReader against archives built byte by byte with BuildRawZip, so each header field, the
 * order of records and every defect can be set by hand. ReaderTest writes the bytes into a fresh
 * folder, opens them and drains entries into a CollectSink. open() checks only the end record and
 * central directory. read() then checks each entry's local header, method, sizes and CRC while it
 * streams the data to the sink. Table-driven cases pair each damaged archive or entry with the
 * ZipError it must give. The damaged entries are run at two sizes so that both inflate paths are
 * covered.
 */
#include "zip_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "temp_install_dir.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

using testing::BuildRawZip;
using testing::PatternBytes;
using testing::RawEntry;
using testing::RawZipOptions;

// Keeps every byte handed to it and the size of the biggest single piece, which shows how the
// reader splits its output.
struct CollectSink : ZipSink {
    std::string bytes;
    std::size_t largestPiece = 0;
    bool write(const unsigned char* data, std::size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
        largestPiece = std::max(largestPiece, size);
        return true;
    }
};

// Writes `bytes` as an archive in a fresh folder and opens it.
class ReaderTest : public ::testing::Test {
protected:
    ZipError open(const std::string& bytes) {
        dir_.write("a.zip", bytes);
        return reader_.open("a.zip");
    }
    // The sink's bytes are copied out even when the read fails, so callers can check how much was
    // written before the error.
    ZipError readEntry(std::size_t index, std::string* out = nullptr) {
        CollectSink sink;
        const ZipError error = reader_.read(index, sink);
        if (out) *out = sink.bytes;
        return error;
    }

    testing::TempInstallDir dir_;
    ZipReader reader_;
};

TEST_F(ReaderTest, ReadsEveryFieldAndStreamsTheData) {
    const std::string big = PatternBytes(3 * 65536);
    RawEntry stored = RawEntry::Stored("dir/stored.bin", big);
    stored.hostSystem = 3;
    // The Unix mode, regular file rw-r-----, sits in the high 16 bits of the external attributes,
    // as it does when hostSystem is 3.
    stored.externalAttributes = 0100640u << 16;
    // DOS time packs hours in bits 11-15, minutes in 5-10 and seconds/2 in 0-4: 10:20:30 here.
    stored.dosTime = (10 << 11) | (20 << 5) | 15;
    RawEntry deflated = RawEntry::Deflated("deflated.bin", big);
    // Bit 11, the UTF-8 name flag, must come back unchanged.
    deflated.flags = 0x0800;
    ASSERT_EQ(open(BuildRawZip({RawEntry::Folder("dir/"), stored, deflated,
                                RawEntry::Stored("empty", ""), RawEntry::Deflated("empty.z", "")})),
              ZipError::kOk);
    ASSERT_EQ(reader_.entryCount(), 5u);

    const ZipEntry& e = reader_.entry(1);
    EXPECT_EQ(e.name, "dir/stored.bin");
    EXPECT_EQ(e.hostSystem, 3);
    EXPECT_EQ(e.method, 0);
    EXPECT_EQ(e.dosTime, (10 << 11) | (20 << 5) | 15);
    EXPECT_EQ(e.dosDate, stored.dosDate);
    EXPECT_EQ(e.crc32, testing::Crc32(big));
    EXPECT_EQ(e.uncompressedSize, big.size());
    EXPECT_EQ(e.externalAttributes, 0100640u << 16);
    EXPECT_EQ(reader_.entry(2).flags, 0x0800);
    EXPECT_EQ(reader_.entry(2).method, 8);
    EXPECT_LT(reader_.entry(2).compressedSize, big.size());

    // Both the stored and the deflated copy of 3 × 65536 bytes reach the sink in pieces of at most
    // 65536 bytes.
    for (std::size_t i : {1, 2}) {
        CollectSink sink;
        ASSERT_EQ(reader_.read(i, sink), ZipError::kOk) << i;
        EXPECT_EQ(sink.bytes, big) << i;
        EXPECT_EQ(sink.largestPiece, 65536u) << i;
    }
    // Starts non-empty to prove that reading the folder entry replaces it with nothing.
    std::string out = "x";
    EXPECT_EQ(readEntry(0, &out), ZipError::kOk);
    EXPECT_EQ(out, "");
    EXPECT_EQ(readEntry(3), ZipError::kOk);
    EXPECT_EQ(readEntry(4), ZipError::kOk);
}

TEST_F(ReaderTest, NumbersEntriesInTheOrderOfTheirData) {
    RawZipOptions options;
    // The central directory lists the third entry first, yet entry indices still follow the local
    // data order.
    options.centralOrder = {2, 0, 1};
    ASSERT_EQ(open(BuildRawZip({RawEntry::Stored("first", "1"), RawEntry::Stored("second", "2"),
                                RawEntry::Stored("third", "3")},
                               options)),
              ZipError::kOk);
    ASSERT_EQ(reader_.entryCount(), 3u);
    EXPECT_EQ(reader_.entry(0).name, "first");
    EXPECT_EQ(reader_.entry(1).name, "second");
    EXPECT_EQ(reader_.entry(2).name, "third");
    std::string out;
    EXPECT_EQ(readEntry(2, &out), ZipError::kOk);
    EXPECT_EQ(out, "3");
}

TEST_F(ReaderTest, FindsTheEndRecordBehindAComment) {
    RawZipOptions options;
    // A comment that itself holds an end record signature, and the longest
    // comment there can be.
    options.comment = std::string("PK\x05\x06", 4) + std::string(18, '\0') + "tail";
    ASSERT_EQ(open(BuildRawZip({RawEntry::Stored("a", "x")}, options)), ZipError::kOk);
    EXPECT_EQ(reader_.entryCount(), 1u);
    // 65535 is the largest value the 16-bit comment length can hold, so the real end record sits
    // 65535 + 22 bytes before the end of the file.
    options.comment = std::string(65535, 'c');
    ASSERT_EQ(open(BuildRawZip({RawEntry::Stored("a", "x")}, options)), ZipError::kOk);
    EXPECT_EQ(reader_.entryCount(), 1u);
}

TEST_F(ReaderTest, ReadsZip64RecordsAndExtraFields) {
    const std::string data = PatternBytes(70000);
    RawEntry big = RawEntry::Deflated("big.bin", data);
    big.zip64 = true;
    RawEntry small = RawEntry::Stored("small.txt", "small");
    small.zip64 = true;
    RawZipOptions options;
    options.zip64End = true;
    ASSERT_EQ(open(BuildRawZip({big, small, RawEntry::Stored("plain", "p")}, options)),
              ZipError::kOk);
    ASSERT_EQ(reader_.entryCount(), 3u);
    EXPECT_EQ(reader_.entry(0).uncompressedSize, data.size());
    // Entry 1 follows entry 0's data: 30 fixed local header bytes, the 7-byte name "big.bin", 20
    // bytes of zip64 extra field holding two 8-byte sizes, then the payload.
    EXPECT_EQ(reader_.entry(1).localHeaderOffset, big.payload.size() + 30 + 7 + 20);
    std::string out;
    EXPECT_EQ(readEntry(0, &out), ZipError::kOk);
    EXPECT_EQ(out, data);
    EXPECT_EQ(readEntry(1, &out), ZipError::kOk);
    EXPECT_EQ(out, "small");
    EXPECT_EQ(readEntry(2, &out), ZipError::kOk);
}

TEST_F(ReaderTest, ReadsALocalHeaderLargerThanTheBuffer) {
    // 30 + 65,535 name bytes do not fit one 65,536-byte read.
    const std::string name(65535, 'n');
    ASSERT_EQ(open(BuildRawZip({RawEntry::Deflated(name, "payload")})), ZipError::kOk);
    std::string out;
    EXPECT_EQ(readEntry(0, &out), ZipError::kOk);
    EXPECT_EQ(out, "payload");
}

TEST_F(ReaderTest, AcceptsADataDescriptorWithEmptyLocalFields) {
    RawEntry e = RawEntry::Deflated("streamed.txt", "streamed data");
    e.flags = 0x0008;
    e.localCrc32 = 0;
    std::string bytes = BuildRawZip({e});
    // Zero the local sizes too, as a streaming writer leaves them.
    std::fill(bytes.begin() + 18, bytes.begin() + 26, '\0');
    ASSERT_EQ(open(bytes), ZipError::kOk);
    std::string out;
    EXPECT_EQ(readEntry(0, &out), ZipError::kOk);
    EXPECT_EQ(out, "streamed data");
}

// Archives that cannot be opened, each named after its defect.
TEST_F(ReaderTest, RefusesDamagedArchivesAtOpen) {
    const std::string good = BuildRawZip(
        {RawEntry::Stored("one.txt", "first"), RawEntry::Deflated("two.txt", PatternBytes(500))});
    // With no comment, the 22-byte end record is the last thing in the file.
    const std::size_t endAt = good.size() - 22;
    const std::size_t cdAt = good.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(cdAt, std::string::npos);
    // Replaces the little-endian number of `width` bytes at `at`.
    auto patched = [&](std::size_t at, std::uint32_t value, int width) {
        std::string s = good;
        for (int i = 0; i < width; ++i) s[at + i] = char((value >> (8 * i)) & 0xff);
        return s;
    };
    // The number of bytes from the first central header up to the end record.
    const std::uint32_t cdSize = std::uint32_t(endAt - cdAt);

    struct Case {
        const char* defect;
        std::string bytes;
        ZipError expected;
    } cases[] = {
        {"not-a-zip", "<html><body>404 Not Found</body></html>\n", ZipError::kNoEndRecord},
        {"empty-file", "", ZipError::kNoEndRecord},
        {"truncated-download", good.substr(0, good.size() / 2), ZipError::kNoEndRecord},
        {"end-record-cut", good.substr(0, good.size() - 1), ZipError::kNoEndRecord},
        {"trailing-garbage", good + "junk", ZipError::kNoEndRecord},
        {"truncated-central-directory", good.substr(0, cdAt + 30) + good.substr(endAt),
         ZipError::kCentralDirectoryOutsideFile},
        {"central-directory-size-too-small", patched(endAt + 12, cdSize - 5, 4),
         ZipError::kBadCentralRecord},
        {"central-directory-offset-past-end", patched(endAt + 16, 0xffff, 4),
         ZipError::kCentralDirectoryOutsideFile},
        {"bad-central-signature", patched(cdAt, 0x09094b50, 4), ZipError::kBadCentralRecord},
        {"count-too-high", patched(endAt + 8, 0x00030003, 4), ZipError::kEntryCountMismatch},
        {"count-too-low", patched(endAt + 8, 0x00010001, 4), ZipError::kEntryCountMismatch},
        {"count-disagrees-per-disk", patched(endAt + 8, 1, 2), ZipError::kMultiVolume},
        {"second-volume", patched(endAt + 4, 0x00010001, 4), ZipError::kMultiVolume},
        {"entry-offset-past-data", patched(cdAt + 42, 0x10000, 4), ZipError::kEntryOutsideFile},
        {"entry-on-another-disk", patched(cdAt + 34, 2, 2), ZipError::kMultiVolume},
        {"zip64-locator-to-nowhere",
         good.substr(0, endAt) + std::string("PK\x06\x07\0\0\0\0\x05\0\0\0\0\0\0\0\x01\0\0\0", 20) +
             good.substr(endAt),
         ZipError::kBadZip64EndRecord},
        {"zip64-extra-missing", patched(cdAt + 20, 0xffffffff, 4), ZipError::kBadCentralRecord},
    };
    // Every case must leave the reader closed.
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.bytes), c.expected) << c.defect;
        EXPECT_FALSE(reader_.isOpen()) << c.defect;
    }
    EXPECT_EQ(reader_.open("missing.zip"), ZipError::kOpenFailed);
    // A folder can't be opened as an archive either.
    EXPECT_EQ(reader_.open("."), ZipError::kOpenFailed);
    // After all those failures the same reader still opens a sound archive.
    EXPECT_EQ(open(good), ZipError::kOk);
}

// Entries that fail when read, each named after its defect; the archive
// around them is sound. A small entry is inflated whole where libdeflate is
// built in, one just above ZipReader::kWholeEntryLimit is streamed through
// zlib: both must fail for the same reasons.
class DamagedEntryTest : public ReaderTest, public ::testing::WithParamInterface<std::size_t> {};

// Runs every damaged entry at 3000 bytes and at two bytes above kWholeEntryLimit, which picks the
// two inflate paths.
INSTANTIATE_TEST_SUITE_P(Sizes, DamagedEntryTest,
                         ::testing::Values(std::size_t(3000),
                                           std::size_t(ZipReader::kWholeEntryLimit) + 2),
                         [](const auto& info) {
                             return info.param > ZipReader::kWholeEntryLimit ? "AboveWholeLimit"
                                                                             : "Small";
                         });

TEST_P(DamagedEntryTest, RefusesDamagedEntries) {
    const std::string text =
        "The quick brown fox jumps over the lazy dog. " + PatternBytes(GetParam());
    const RawEntry storedEntry = RawEntry::Stored("entry.txt", text);
    const RawEntry deflatedEntry = RawEntry::Deflated("entry.txt", text);
    // Each call returns a fresh copy, so a case can edit its entry without touching the others.
    auto stored = [&] { return storedEntry; };
    auto deflated = [&] { return deflatedEntry; };

    struct Case {
        const char* defect;
        std::function<RawEntry()> make;
        ZipError expected;
    } cases[] = {
        {"stored-crc-error",
         [&] {
             auto e = stored();
             // Flips both the central and the local CRC so the headers agree; only the check of
             // the data can catch it.
             e.crc32 ^= 1;
             e.localCrc32 = e.crc32;
             return e;
         },
         ZipError::kCrcMismatch},
        {"deflated-crc-error",
         [&] {
             auto e = deflated();
             e.crc32 ^= 0x80000000;
             e.localCrc32 = e.crc32;
             return e;
         },
         ZipError::kCrcMismatch},
        {"short-stored-data",  // the declared size runs into the next entry
         [&] {
             auto e = stored();
             e.compressedSize = e.uncompressedSize = text.size() + 100;
             return e;
         },
         ZipError::kDataTruncated},
        {"stored-sizes-disagree",
         [&] {
             auto e = stored();
             // The stored sizes now differ by one, and the read ends early.
             e.uncompressedSize += 1;
             return e;
         },
         ZipError::kDataTruncated},
        {"stored-longer-than-declared",
         [&] {
             auto e = stored();
             e.uncompressedSize -= 1;
             return e;
         },
         ZipError::kDataTooLong},
        {"deflated-shorter-than-declared",
         [&] {
             auto e = deflated();
             e.uncompressedSize += 1;
             return e;
         },
         ZipError::kDataTruncated},
        {"deflated-longer-than-declared",
         [&] {
             auto e = deflated();
             e.uncompressedSize -= 1;
             return e;
         },
         ZipError::kDataTooLong},
        {"deflated-stream-cut",
         [&] {
             auto e = deflated();
             e.payload.resize(e.payload.size() / 2);
             e.compressedSize = e.payload.size();
             return e;
         },
         ZipError::kDataTruncated},
        {"damaged-deflate",
         [&] {
             auto e = deflated();
             e.payload = std::string(e.payload.size(), '\xff');
             return e;
         },
         ZipError::kBadDeflateData},
        {"length-symbol-286",  // not allowed by the format; libdeflate reads it as length 258
         [&] {
             auto e = deflated();
             // Fixed codes: literal 'a', symbol 286 at distance 1, end of block.
             e.payload = std::string("\x4b\x1c\x03\x00", 4);
             e.compressedSize = e.payload.size();
             e.uncompressedSize = 259;
             return e;
         },
         ZipError::kBadDeflateData},
        {"local-header-mismatch",
         [&] {
             auto e = deflated();
             e.localName = "entry.txT";
             return e;
         },
         ZipError::kLocalHeaderMismatch},
        {"local-method-mismatch",
         [&] {
             auto e = deflated();
             e.localMethod = 0;
             return e;
         },
         ZipError::kLocalHeaderMismatch},
        {"local-crc-mismatch",
         [&] {
             auto e = stored();
             e.localCrc32 = e.crc32 + 1;
             return e;
         },
         ZipError::kLocalHeaderMismatch},
        {"local-encryption-flag-mismatch",
         [&] {
             auto e = stored();
             e.localFlags = 0x0001;
             return e;
         },
         ZipError::kLocalHeaderMismatch},
        {"encrypted-flag",
         [&] {
             auto e = stored();
             e.flags = 0x0001;
             return e;
         },
         ZipError::kEncrypted},
        {"method-12",
         [&] {
             auto e = stored();
             e.method = 12;
             return e;
         },
         ZipError::kUnsupportedMethod},
        {"method-99",
         [&] {
             auto e = deflated();
             e.method = 99;
             return e;
         },
         ZipError::kUnsupportedMethod},
    };
    for (const Case& c : cases) {
        // The broken entry sits between two sound ones, which still read.
        ASSERT_EQ(open(BuildRawZip({RawEntry::Stored("before", "b"), c.make(),
                                    RawEntry::Deflated("after", "a")})),
                  ZipError::kOk)
            << c.defect;
        std::string out;
        // Only the middle entry is damaged, so the error must come from it alone.
        EXPECT_EQ(readEntry(1, &out), c.expected) << c.defect;
        // Even a failing read never hands the sink more than the declared size.
        EXPECT_LE(out.size(), reader_.entry(1).uncompressedSize) << c.defect;
        EXPECT_EQ(readEntry(0), ZipError::kOk) << c.defect;
        EXPECT_EQ(readEntry(2), ZipError::kOk) << c.defect;
    }
}

TEST_F(ReaderTest, RefusesALocalHeaderThatIsNotThere) {
    std::string bytes = BuildRawZip({RawEntry::Stored("a", "aaaa"), RawEntry::Stored("b", "b")});
    // Spoils only the first local header's signature. open succeeds because it does not look at
    // local headers; the fault shows up only when that entry is read.
    bytes.replace(0, 4, "XXXX");
    ASSERT_EQ(open(bytes), ZipError::kOk);
    EXPECT_EQ(readEntry(0), ZipError::kBadLocalHeader);
    EXPECT_EQ(readEntry(1), ZipError::kOk);
}

// 200000 bytes need four pieces of at most 65536 bytes, so a sink that refuses the second piece
// cuts the read short.
TEST_F(ReaderTest, StopsWhenTheSinkRefuses) {
    ASSERT_EQ(open(BuildRawZip({RawEntry::Deflated("a", PatternBytes(200000))})), ZipError::kOk);
    struct Refuse : ZipSink {
        int calls = 0;
        // Accepts the first piece and refuses the second.
        bool write(const unsigned char*, std::size_t) override { return ++calls < 2; }
    } sink;
    EXPECT_EQ(reader_.read(0, sink), ZipError::kSinkFailed);
    EXPECT_EQ(sink.calls, 2);
}

TEST(ZipErrorNames, AreDistinct) {
    std::set<std::string> names;
    // Assumes the ZipError values run without gaps from 0 to kSinkFailed; each one must have its
    // own name.
    for (int i = 0; i <= int(ZipError::kSinkFailed); ++i) names.insert(ZipErrorName(ZipError(i)));
    EXPECT_EQ(names.size(), std::size_t(ZipError::kSinkFailed) + 1);
}

}  // namespace
}  // namespace quen
