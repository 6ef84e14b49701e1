// Archives made by real tools (zip, Python's zipfile, bsdtar) and by our own
// writer, extracted by us and by unzip, compared file for file: names, bytes,
// modification times and permissions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "entry_attributes.h"
#include "patch_extraction.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "zip_fixtures.h"
#include "zip_writer.h"

namespace quen {
namespace {

namespace fs = std::filesystem;
using testing::LocalTime;
using testing::PatternBytes;
using testing::RunPython;
using testing::RunShell;
using testing::ShellQuote;

// A game folder's worth of variety. Times have even seconds so that the
// MS-DOS time of the archive holds them exactly; unzip may take them from an
// extra field instead.
void MakeSourceTree(const fs::path& src) {
    struct File {
        const char* path;
        std::string bytes;
        mode_t mode;
    };
    const File files[] = {
        {"top.txt", "top level text\n", 0644},
        {"empty.dat", "", 0644},
        {"exact128k.bin", PatternBytes(2 * 65536, 7), 0644},
        {"big.bin", PatternBytes(1536 * 1024 + 123, 3), 0644},
        {"nested/deeper/deepest/leaf.txt", "leaf\n", 0644},
        {"nested/run.sh", "#!/bin/sh\necho start\n", 0755},
        {"nested/private.cfg", "password=none\n", 0600},
        {"readonly.txt", "read only, new version\n", 0444},
        {"more/dup name with spaces.txt", "spaces\n", 0640},
    };
    std::time_t when = LocalTime(2024, 3, 5, 10, 20, 30);
    for (const File& f : files) {
        fs::create_directories((src / f.path).parent_path());
        testing::WriteFile(src / f.path, f.bytes);
        ::chmod((src / f.path).c_str(), f.mode);
        testing::SetMtime(src / f.path, when);
        when += 86400 + 3600 + 62;
    }
    fs::create_directories(src / "emptydir");
    fs::create_directories(src / "private");
    ::chmod((src / "private").c_str(), 0750);
}

class ToolArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { MakeSourceTree(src_.path()); }

    // Extracts `archive` with us over an installation that already holds an
    // older read-only file, and with unzip into a fresh folder; the two must
    // agree.
    void expectSameAsUnzip(const fs::path& archive) {
        dir_.write("readonly.txt", "old read-only version");
        ::chmod((dir_.path() / "readonly.txt").c_str(), 0444);
        testing::RecordingWindow window;
        const std::string before = testing::ReadFile(archive);
        const ExtractionOutcome outcome = ExtractArchive(archive.c_str(), window.context());
        ASSERT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
        EXPECT_EQ(window.calls().back(), "text 1004 解壓完畢正在啟動遊戲...");
        EXPECT_EQ(window.callsStartingWith("pos").size(), outcome.entryCount + 1);
        EXPECT_EQ(testing::ReadFile(archive), before);

        ASSERT_EQ(RunShell("unzip -qq -o " + ShellQuote(archive.string()) + " -d " +
                           ShellQuote((ref_ / "out").string())),
                  0);
        const testing::Tree expected = testing::Snapshot(ref_ / "out");
        const testing::Tree actual = testing::Snapshot(dir_.path());
        EXPECT_EQ(testing::CompareTrees(expected, actual), "");
        // And the reference holds the source (a check on the check).
        EXPECT_EQ(expected.at("big.bin").bytes, testing::ReadFile(src_ / "big.bin"));
        EXPECT_EQ(expected.at("nested/run.sh").mode, mode_t(0755));
        EXPECT_EQ(expected.at("top.txt").mtime, LocalTime(2024, 3, 5, 10, 20, 30));
    }

    testing::ScratchDir src_;
    testing::ScratchDir work_;
    testing::ScratchDir ref_;
    testing::TempInstallDir dir_;
};

TEST_F(ToolArchiveTest, InfoZipDeflated) {
    const fs::path archive = work_ / "zip.zip";
    ASSERT_EQ(RunShell("cd " + ShellQuote(src_.path().string()) + " && zip -q -r " +
                       ShellQuote(archive.string()) + " ."),
              0);
    expectSameAsUnzip(archive);
}

TEST_F(ToolArchiveTest, InfoZipZip64WithStoredEntries) {
    // -fz writes Zip64 extra fields and end records; -n stores the .bin files.
    const fs::path archive = work_ / "zip64.zip";
    ASSERT_EQ(RunShell("cd " + ShellQuote(src_.path().string()) + " && zip -q -r -fz -n .bin " +
                       ShellQuote(archive.string()) + " ."),
              0);
    ASSERT_NE(testing::ReadFile(archive).find(std::string("PK\x06\x06", 4)), std::string::npos);
    expectSameAsUnzip(archive);
}

constexpr const char* kPythonZip = R"(
import os, sys, zipfile
src, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for d in dirs:
            p = os.path.join(root, d)
            z.write(p, os.path.relpath(p, src))
        for f in sorted(files):
            p = os.path.join(root, f)
            name = os.path.relpath(p, src)
            if mode == 'zip64':
                info = zipfile.ZipInfo.from_file(p, name)
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(p, 'rb') as data, z.open(info, 'w', force_zip64=True) as entry:
                    entry.write(data.read())
            else:
                z.write(p, name)
)";

TEST_F(ToolArchiveTest, PythonZipfile) {
    const fs::path archive = work_ / "py.zip";
    ASSERT_EQ(RunPython(kPythonZip, {src_.path().string(), archive.string(), "plain"}), 0);
    expectSameAsUnzip(archive);
}

TEST_F(ToolArchiveTest, PythonZipfileForcedZip64) {
    const fs::path archive = work_ / "py64.zip";
    ASSERT_EQ(RunPython(kPythonZip, {src_.path().string(), archive.string(), "zip64"}), 0);
    expectSameAsUnzip(archive);
}

TEST_F(ToolArchiveTest, Bsdtar) {
    // bsdtar names entries "./..." and writes data descriptors.
    const fs::path archive = work_ / "bsdtar.zip";
    ASSERT_EQ(RunShell("bsdtar -cf " + ShellQuote(archive.string()) + " --format zip -C " +
                       ShellQuote(src_.path().string()) + " ."),
              0);
    expectSameAsUnzip(archive);
}

TEST_F(ToolArchiveTest, BsdtarStored) {
    const fs::path archive = work_ / "bsdtar-stored.zip";
    ASSERT_EQ(RunShell("bsdtar -cf " + ShellQuote(archive.string()) +
                       " --format zip --options zip:compression=store -C " +
                       ShellQuote(src_.path().string()) + " ."),
              0);
    expectSameAsUnzip(archive);
}

TEST_F(ToolArchiveTest, OurWriter) {
    // The writer that makes patches, checked by unzip's own test and by an
    // extraction with unzip.
    const fs::path archive = work_ / "ours.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.create(archive.c_str()), ZipWriteError::kOk);
    for (const auto& item : fs::recursive_directory_iterator(src_.path())) {
        struct stat st {};
        ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
        ZipEntrySpec spec;
        spec.name = fs::relative(item.path(), src_.path()).generic_string();
        spec.modified = ToDosDateTime(st.st_mtime);
        spec.externalAttributes = std::uint32_t(st.st_mode) << 16;
        if (S_ISDIR(st.st_mode)) {
            spec.name += "/";
            spec.method = 0;
            spec.externalAttributes |= 0x10;
            ASSERT_EQ(writer.add(spec, ""), ZipWriteError::kOk);
            continue;
        }
        spec.method = spec.name.ends_with(".bin") ? 0 : 8;
        ASSERT_EQ(writer.add(spec, testing::ReadFile(item.path())), ZipWriteError::kOk);
    }
    // A DOS-made entry beside them: read-only attribute, no Unix mode.
    ZipEntrySpec dos;
    dos.name = "dos\\made\\by.txt";
    dos.hostSystem = 0;
    dos.externalAttributes = 0x21;
    dos.modified = ToDosDateTime(LocalTime(2023, 12, 31, 23, 59, 58));
    ASSERT_EQ(writer.add(dos, "from dos"), ZipWriteError::kOk);
    ASSERT_EQ(writer.finish("patch 1.0.3"), ZipWriteError::kOk);
    ASSERT_EQ(RunShell("unzip -tqq " + ShellQuote(archive.string())), 0);

    testing::RecordingWindow window;
    ASSERT_EQ(ExtractPatchArchive(archive.c_str(), window.context()), 1);
    // unzip keeps the backslash in a name; we separate on it.
    EXPECT_EQ(dir_.read("dos/made/by.txt"), "from dos");
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / "dos/made/by.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444 & ~CurrentUmask());
    EXPECT_EQ(st.st_mtime, LocalTime(2023, 12, 31, 23, 59, 58));
    fs::remove_all(dir_.path() / "dos");

    ASSERT_EQ(RunShell("unzip -qq -o " + ShellQuote(archive.string()) + " -x 'dos*' -d " +
                       ShellQuote((ref_ / "out").string())),
              0);
    EXPECT_EQ(
        testing::CompareTrees(testing::Snapshot(ref_ / "out"), testing::Snapshot(dir_.path())), "");
}

TEST_F(ToolArchiveTest, LaterDataWinWhenTheCentralOrderDiffers) {
    // Python writes the same name twice; reversing its file list before the
    // close reverses the central directory against the order of the data.
    const fs::path archive = work_ / "dup.zip";
    ASSERT_EQ(RunPython(R"(
import sys, warnings, zipfile
warnings.simplefilter('ignore')
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('dup.txt', 'written first')
    z.writestr('other.txt', 'other')
    z.writestr('dup.txt', 'written last')
    z.filelist.reverse()
)",
                        {archive.string()}),
              0);
    testing::RecordingWindow window;
    ASSERT_EQ(ExtractPatchArchive(archive.c_str(), window.context()), 1);
    EXPECT_EQ(dir_.read("dup.txt"), "written last");
    EXPECT_EQ(dir_.read("other.txt"), "other");
    // unzip follows the central directory, and so ends with the other one.
    ASSERT_EQ(RunShell("unzip -qq -o " + ShellQuote(archive.string()) + " -d " +
                       ShellQuote((ref_ / "out").string())),
              0);
    EXPECT_EQ(testing::ReadFile(ref_ / "out/dup.txt"), "written first");
}

TEST_F(ToolArchiveTest, MsDosNamesAreDecodedFromTheConfiguredCodePage) {
    const fs::path archive = work_ / "dos.zip";
    ZipWriter writer;
    ASSERT_EQ(writer.create(archive.c_str()), ZipWriteError::kOk);
    ZipEntrySpec spec;
    spec.hostSystem = 0;
    spec.externalAttributes = 0x20;
    spec.name = "\x8e\x82t\x82\\caf\x82.txt";  // "Äété\café.txt" in code page 437
    ASSERT_EQ(writer.add(spec, "cp437"), ZipWriteError::kOk);
    spec.hostSystem = 3;
    spec.externalAttributes = 0100644u << 16;
    spec.name = "\xe6\x9b\xb4\xe6\x96\xb0/\xe8\xb3\x87\xe6\x96\x99.txt";  // UTF-8 from Unix
    ASSERT_EQ(writer.add(spec, "utf8"), ZipWriteError::kOk);
    ASSERT_EQ(writer.finish(), ZipWriteError::kOk);

    testing::RecordingWindow window;
    ExtractionOptions options;
    options.nameEncoding = "cp437";
    ASSERT_EQ(ExtractPatchArchive(archive.c_str(), window.context(), options), 1);
    EXPECT_EQ(dir_.read("\u00c4\u00e9t\u00e9/caf\u00e9.txt"), "cp437");
    EXPECT_EQ(dir_.read("更新/資料.txt"), "utf8");

    // Python's zipfile reads the MS-DOS name as code page 437 too.
    const fs::path names = work_ / "names.txt";
    ASSERT_EQ(RunPython(R"(
import sys, zipfile
with open(sys.argv[2], 'w', encoding='utf-8') as out:
    out.write(zipfile.ZipFile(sys.argv[1]).namelist()[0])
)",
                        {archive.string(), names.string()}),
              0);
    EXPECT_EQ(testing::ReadFile(names), "\u00c4\u00e9t\u00e9\\caf\u00e9.txt");
}

}  // namespace
}  // namespace quen
