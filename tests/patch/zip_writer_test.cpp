#include "zip_writer.h"

#include <gtest/gtest.h>

#include "temp_install_dir.h"
#include "zip_fixtures.h"
#include "zip_reader.h"

namespace quen {
namespace {

struct CollectSink : ZipSink {
    std::string bytes;
    bool write(const unsigned char* data, std::size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
};

TEST(ZipWriter, WritesWhatTheReaderReadsBack) {
    testing::TempInstallDir dir;
    // The odd length leaves a partial last piece for both the streamed and the stored copy.
    const std::string big = testing::PatternBytes(5 * 65536 + 17, 9);
    ZipWriter writer;
    ASSERT_EQ(writer.create("w.zip"), ZipWriteError::kOk);

    ZipEntrySpec dos;
    dos.name = "Data\\Readme.txt";
    dos.hostSystem = 0;
    // DOS attributes: read-only (0x01) and archive (0x20).
    dos.externalAttributes = 0x21;
    dos.modified = ToDosDateTime(testing::LocalTime(2025, 6, 30, 23, 59, 58));
    ASSERT_EQ(writer.add(dos, "read me"), ZipWriteError::kOk);

    // A streamed entry, fed in uneven pieces.
    ZipEntrySpec streamed;
    streamed.name = "更新.bin";
    streamed.flags = 0x0800;
    streamed.externalAttributes = 0100600u << 16;
    std::size_t offset = 0;
    ASSERT_EQ(
        writer.add(
            streamed,
            [&](unsigned char* buffer, std::size_t capacity) -> long {
                // Hands over at most 40000 bytes per call, whatever the capacity, and returns 0
                // once every byte has been handed out.
                const std::size_t n = std::min({capacity, big.size() - offset, std::size_t(40000)});
                std::copy_n(big.data() + offset, n, buffer);
                offset += n;
                return long(n);
            }),
        ZipWriteError::kOk);
    ZipEntrySpec stored;
    stored.name = "stored.bin";
    stored.method = 0;
    ASSERT_EQ(writer.add(stored, big), ZipWriteError::kOk);
    ASSERT_EQ(writer.finish("comment"), ZipWriteError::kOk);
    ASSERT_EQ(writer.written().size(), 3u);
    // Stored data keeps its size, while the deflated copy of the same pattern shrinks.
    EXPECT_EQ(writer.written()[2].compressedSize, big.size());
    EXPECT_LT(writer.written()[1].compressedSize, big.size());

    ZipReader reader;
    ASSERT_EQ(reader.open("w.zip"), ZipError::kOk);
    ASSERT_EQ(reader.entryCount(), 3u);
    const ZipEntry& e = reader.entry(0);
    EXPECT_EQ(e.name, "Data\\Readme.txt");
    EXPECT_EQ(e.hostSystem, 0);
    EXPECT_EQ(e.externalAttributes, 0x21u);
    EXPECT_EQ(e.dosDate, dos.modified.date);
    EXPECT_EQ(e.dosTime, dos.modified.time);
    EXPECT_EQ(e.dosTime & 0x1f, 29);  // 58 seconds, in 2-second units
    EXPECT_EQ(reader.entry(1).flags, 0x0800);
    EXPECT_EQ(reader.entry(1).method, 8);
    // The streamed spec never set hostSystem, and it reads back as 3.
    EXPECT_EQ(reader.entry(1).hostSystem, 3);
    EXPECT_EQ(reader.entry(2).method, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        CollectSink sink;
        ASSERT_EQ(reader.read(i, sink), ZipError::kOk) << i;
        EXPECT_EQ(sink.bytes, i == 0 ? "read me" : big) << i;
    }
    // Python's zipfile agrees, CRC checks included.
    EXPECT_EQ(testing::RunPython("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1])\n"
                                 "sys.exit(z.testzip() is not None or z.comment != b'comment')",
                                 {(dir.path() / "w.zip").string()}),
              0);
}

TEST(ZipWriter, RefusesWhatItCannotWrite) {
    testing::TempInstallDir dir;
    ZipWriter writer;
    ZipEntrySpec spec;
    spec.name = "a";
    EXPECT_EQ(writer.add(spec, "x"), ZipWriteError::kNotOpen);
    EXPECT_EQ(writer.create("missing/folder/w.zip"), ZipWriteError::kCreateFailed);
    ASSERT_EQ(writer.create("w.zip"), ZipWriteError::kOk);
    spec.method = 12;
    EXPECT_EQ(writer.add(spec, "x"), ZipWriteError::kBadMethod);
    spec.method = 0;
    // A source that returns -1 makes the add fail with kSourceFailed.
    EXPECT_EQ(writer.add(spec, [](unsigned char*, std::size_t) -> long { return -1; }),
              ZipWriteError::kSourceFailed);

    ASSERT_EQ(writer.create("many.zip"), ZipWriteError::kOk);
    // 65535 entries fit; the next is refused, and the archive still finishes and reads back with
    // all 65535.
    for (int i = 0; i < 65535; ++i) ASSERT_EQ(writer.add(spec, ""), ZipWriteError::kOk);
    EXPECT_EQ(writer.add(spec, ""), ZipWriteError::kTooManyEntries);
    EXPECT_EQ(writer.finish(), ZipWriteError::kOk);
    ZipReader reader;
    ASSERT_EQ(reader.open("many.zip"), ZipError::kOk);
    EXPECT_EQ(reader.entryCount(), 65535u);
    // finish closes the writer, so any later add is refused.
    EXPECT_EQ(writer.add(spec, ""), ZipWriteError::kNotOpen);
}

TEST(ZipWriter, TakesAnEmptyViewWithoutData) {
    testing::TempInstallDir dir;
    ZipWriter writer;
    ASSERT_EQ(writer.create("folder.zip"), ZipWriteError::kOk);
    ZipEntrySpec folder;
    folder.name = "maps/";
    folder.externalAttributes = 0x10;
    // An empty view with no data pointer must still give an empty entry.
    ASSERT_EQ(writer.add(folder, std::string_view()), ZipWriteError::kOk);
    ASSERT_EQ(writer.finish(), ZipWriteError::kOk);
    ZipReader reader;
    ASSERT_EQ(reader.open("folder.zip"), ZipError::kOk);
    ASSERT_EQ(reader.entryCount(), 1u);
    EXPECT_EQ(reader.entry(0).uncompressedSize, 0u);
}

TEST(ZipWriter, DosTimeOfEarlyDatesIs1980) {
    const DosDateTime early = ToDosDateTime(testing::LocalTime(1975, 1, 1, 0, 0, 0));
    // Dates before 1980 become 1 January 1980: month 1 in bits 5-8, day 1 in bits 0-4, year offset
    // 0.
    EXPECT_EQ(early.date, (1 << 5) | 1);
    EXPECT_EQ(early.time, 0);
}

}  // namespace
}  // namespace quen
