// Delta archives made by the encoder and applied by the decoder over a real
// installation folder: files split into several zstd frames come out byte
// for byte, and every kind of damage is refused with the installation left
// exactly as it was, even when only the last file is wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include "delta_apply.h"
#include "delta_encoder.h"
#include "patch_stage.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "zip_fixtures.h"
#include "zip_reader.h"
#include "zip_writer.h"

namespace quen::delta {
namespace {

namespace fs = std::filesystem;
using testing::PatternBytes;
using testing::ReadFile;
using testing::WriteFile;

// What a pack looks like after a version: runs of bytes changed here and
// there, and 20 KiB inserted near its start.
std::string NextVersion(const std::string& old) {
    std::string bytes = old;
    const std::string noise = PatternBytes(4096, 99);
    for (std::size_t at = 50000; at + 300 < bytes.size(); at += 97000)
        bytes.replace(at, 300, noise, at % 3000, 300);
    bytes.insert(1000, PatternBytes(20000, 7));
    return bytes;
}

// An archive's entries by name, read back, so a case can change one and
// write them again (with CRCs that fit the changed bytes).
using Entries = std::map<std::string, std::string>;

class ByteSink : public ZipSink {
public:
    bool write(const unsigned char* data, std::size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    std::string bytes;
};

Entries ReadEntries(const fs::path& archive) {
    ZipReader reader;
    Entries entries;
    EXPECT_EQ(reader.open(archive.c_str()), ZipError::kOk);
    for (std::size_t i = 0; i < reader.entryCount(); ++i) {
        ByteSink sink;
        EXPECT_EQ(reader.read(i, sink), ZipError::kOk);
        entries[reader.entry(i).name] = sink.bytes;
    }
    return entries;
}

void WriteEntries(const fs::path& archive, const Entries& entries) {
    ZipWriter writer;
    ASSERT_EQ(writer.create(archive.c_str()), ZipWriteError::kOk);
    for (const auto& [name, bytes] : entries) {
        ZipEntrySpec spec;
        spec.name = name;
        spec.method = 0;
        ASSERT_EQ(writer.add(spec, bytes), ZipWriteError::kOk);
    }
    ASSERT_EQ(writer.finish(), ZipWriteError::kOk);
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

class DeltaArchive : public ::testing::Test {
protected:
    void SetUp() override {
        oldPack_ = PatternBytes(900000, 1);
        newPack_ = NextVersion(oldPack_);
        dir_.write("readme.txt", "old readme\n");
        dir_.write("data/pack.bin", oldPack_);
        dir_.write("tools/run.sh", "#!/bin/sh\n");
        ::chmod("tools/run.sh", 0644);

        WriteFile(source_ / "readme.txt", "new readme\n");
        fs::create_directories(source_ / "maps");
        WriteFile(source_ / "maps/town.map", PatternBytes(5000, 3));
        WriteFile(source_ / "pack.bin", newPack_);
        // In the order of the manifest: the pack, which the damage cases
        // hit, comes last, after files that were already made.
        inputs_ = {Input("readme.txt", "readme.txt", true, 0644),
                   Input("maps/town.map", "maps/town.map", false, 0644),
                   Input("tools/run.sh", "", true, 0755),
                   Input("data/pack.bin", "pack.bin", true, 0600)};
        WriteFile(source_ / "run.sh", "#!/bin/sh\n");
        inputs_[2].newFile = source_ / "run.sh";

        options_.chunkBytes = 256 << 10;  // four frames for the pack
        options_.marginBytes = 64 << 10;
        DeltaSummary summary;
        std::string error;
        ASSERT_TRUE(WriteDeltaArchive(archive(), "1.0.1", "1.0.2", {{"maps", 0755}}, inputs_,
                                      options_, summary, error))
            << error;
        // The pack as a delta; the new map whole, and so are the two tiny
        // files, whose deltas would not be smaller than they are.
        EXPECT_EQ(summary.wholeFiles, 3u);
        EXPECT_EQ(summary.deltaFiles, 1u);
        before_ = testing::Snapshot(dir_.path());
    }

    DeltaInput Input(const std::string& path, const std::string& source, bool hasOld, mode_t mode) {
        DeltaInput input;
        input.path = path;
        input.newFile = source_ / source;
        input.mode = mode;
        input.modified = 1700000000;
        if (hasOld) input.oldFile = dir_.path() / path;
        return input;
    }
    fs::path archive() const { return source_ / "1.0.1_to_1.0.2.qdelta"; }
    DeltaApplyOutcome Apply(const std::string& from = "1.0.1") {
        const WorkerContext context = window_.context();
        return ApplyDeltaArchive(archive().c_str(), from, "1.0.2", context);
    }

    testing::TempInstallDir dir_;
    testing::ScratchDir source_;
    std::string oldPack_, newPack_;
    std::vector<DeltaInput> inputs_;
    DeltaOptions options_;
    testing::Tree before_;
    testing::RecordingWindow window_;
};

TEST_F(DeltaArchive, AppliesSeveralFramesAndNewFilesByteForByte) {
    // Small beside the pack: what changed, not the pack again.
    EXPECT_LT(fs::file_size(archive()), newPack_.size() / 10);
    const Entries entries = ReadEntries(archive());
    EXPECT_EQ(entries.count("f3.3"), 1u) << "the pack spans four frames";

    const DeltaApplyOutcome outcome = Apply();
    ASSERT_TRUE(outcome.ok()) << DescribeDeltaOutcome(outcome);
    EXPECT_EQ(dir_.read("data/pack.bin"), newPack_);
    EXPECT_EQ(dir_.read("readme.txt"), "new readme\n");
    EXPECT_EQ(dir_.read("maps/town.map"), PatternBytes(5000, 3));
    struct stat status {};
    ASSERT_EQ(::stat("tools/run.sh", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat("data/pack.bin", &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_mtime, 1700000000);
    // No temporary file stays beside the targets.
    for (const auto& item : fs::recursive_directory_iterator(dir_.path()))
        EXPECT_EQ(item.path().filename().string().find(".quenpatch"), std::string::npos)
            << item.path();
    EXPECT_EQ(window_.callsStartingWith("box"), std::vector<std::string>{});
}

struct Damage {
    const char* name;
    std::function<void(Entries&, std::string& installedPack)> change;
    DeltaApplyError error;
    // Damaged zstd data may fail to decode or decode to other bytes.
    DeltaApplyError orError = DeltaApplyError::kOk;
};
void PrintTo(const Damage& d, std::ostream* out) { *out << d.name; }

class DeltaDamage : public DeltaArchive, public ::testing::WithParamInterface<Damage> {};

TEST_P(DeltaDamage, IsRefusedWithTheInstallationUnchanged) {
    Entries entries = ReadEntries(archive());
    std::string pack = oldPack_;
    GetParam().change(entries, pack);
    WriteEntries(archive(), entries);
    if (pack != oldPack_) {
        dir_.write("data/pack.bin", pack);
        before_ = testing::Snapshot(dir_.path());
    }
    const DeltaApplyOutcome outcome = Apply();
    EXPECT_TRUE(outcome.error == GetParam().error || outcome.error == GetParam().orError)
        << DescribeDeltaOutcome(outcome);
    EXPECT_NE(outcome.error, DeltaApplyError::kOk);
    EXPECT_EQ(testing::CompareTrees(before_, testing::Snapshot(dir_.path())), "");
}

std::string& Manifest(Entries& e) { return e[kManifestName]; }

const Damage kDamages[] = {
    {"InstalledPackChangedByHand", [](Entries&, std::string& pack) { pack[300000] ^= 1; },
     DeltaApplyError::kOldFileMismatch},
    {"InstalledPackShorter", [](Entries&, std::string& pack) { pack.pop_back(); },
     DeltaApplyError::kOldFileMismatch},
    {"LastFrameByteChanged",
     [](Entries& e, std::string&) {
         std::string& frame = e["f3.3"];
         frame[frame.size() / 2] ^= 0x10;
     },
     DeltaApplyError::kNewFileMismatch, DeltaApplyError::kDecode},
    {"LastFrameCut", [](Entries& e, std::string&) { e["f3.3"].resize(e["f3.3"].size() - 9); },
     DeltaApplyError::kDecode},
    {"NewDigestWrong",
     [](Entries& e, std::string&) {
         std::string& m = Manifest(e);
         const std::size_t line = m.find("delta 600 ");
         const std::size_t path = m.find(" data/pack.bin", line);
         m.replace(path - 64, 64, std::string(64, '0'));
     },
     DeltaApplyError::kNewFileMismatch},
    {"FrameMissing", [](Entries& e, std::string&) { e.erase("f3.2"); },
     DeltaApplyError::kMissingEntry},
    {"ManifestMissing", [](Entries& e, std::string&) { e.erase(kManifestName); },
     DeltaApplyError::kNoManifest},
    {"PathLeavesTheFolder",
     [](Entries& e, std::string&) { Replace(Manifest(e), " readme.txt\n", " ../readme.txt\n"); },
     DeltaApplyError::kBadManifest},
    {"PathIsTheVersionFile",
     [](Entries& e, std::string&) { Replace(Manifest(e), " readme.txt\n", " QuenVerInfo.ver\n"); },
     DeltaApplyError::kBadManifest},
    {"PathInTheLauncherFolder",
     [](Entries& e, std::string&) {
         Replace(Manifest(e), " readme.txt\n", " .quenautopatch/lock\n");
     },
     DeltaApplyError::kBadManifest},
    {"ChunksShortOfTheSize",
     [](Entries& e, std::string&) {
         std::string& m = Manifest(e);
         const std::size_t last = m.rfind("\nchunk ");
         m.erase(last + 1, m.find('\n', last + 1) - last);
     },
     DeltaApplyError::kBadManifest},
    {"ChunkReachesPastTheOldFile",
     [](Entries& e, std::string&) { Replace(Manifest(e), "chunk f3.0 0 ", "chunk f3.0 899999 "); },
     DeltaApplyError::kBadManifest},
    {"FileWhereAFolderMustBe",
     [](Entries& e, std::string&) { Replace(Manifest(e), " readme.txt\n", " data\n"); },
     DeltaApplyError::kBadManifest},
    {"OtherVersions",
     [](Entries& e, std::string&) { Replace(Manifest(e), "from 1.0.1\n", "from 1.0.0\n"); },
     DeltaApplyError::kWrongVersions},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeltaDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// A small delta file before a large one: the decode buffer grows for the
// large file's first chunk while the small file's last chunk may still be
// on its way to the disk from the old buffer.
TEST_F(DeltaArchive, ASmallDeltaFileBeforeALargeOneComesOutWhole) {
    // The buffer is made in 2 MiB steps: the large file's chunk exceeds that.
    const std::string oldSmall = PatternBytes(120000, 5);
    const std::string oldLarge = PatternBytes(3 << 20, 8);
    const std::string newSmall = NextVersion(oldSmall), newLarge = NextVersion(oldLarge);
    dir_.write("data/small.bin", oldSmall);
    dir_.write("data/large.bin", oldLarge);
    WriteFile(source_ / "small.bin", newSmall);
    WriteFile(source_ / "large.bin", newLarge);
    const std::vector<DeltaInput> inputs = {Input("data/small.bin", "small.bin", true, 0644),
                                            Input("data/large.bin", "large.bin", true, 0644)};
    DeltaSummary summary;
    std::string error;
    ASSERT_TRUE(
        WriteDeltaArchive(archive(), "1.0.1", "1.0.2", {}, inputs, DeltaOptions(), summary, error))
        << error;
    ASSERT_EQ(summary.deltaFiles, 2u);

    const DeltaApplyOutcome outcome = Apply();
    ASSERT_TRUE(outcome.ok()) << DescribeDeltaOutcome(outcome);
    EXPECT_TRUE(dir_.read("data/small.bin") == newSmall);
    EXPECT_TRUE(dir_.read("data/large.bin") == newLarge);
}

// A pack large enough to be written straight to the disk, in chunks that
// keep the file's offset on whole pages and in chunks that do not (the
// writes after the first such chunk go through the page cache): it comes out
// whole either way, through both decode buffers in turns.
TEST_F(DeltaArchive, ALargePackComesOutWholeWhateverItsChunksAlignment) {
    const std::string oldPack = PatternBytes((9 << 20) + 777, 11);
    const std::string newPack = NextVersion(oldPack);
    dir_.write("data/big.pack", oldPack);
    WriteFile(source_ / "big.pack", newPack);
    for (const std::uint64_t chunk : {std::uint64_t(2) << 20, (std::uint64_t(2) << 20) + 1000}) {
        SCOPED_TRACE(chunk);
        dir_.write("data/big.pack", oldPack);
        DeltaOptions options;
        options.chunkBytes = chunk;
        options.marginBytes = 256 << 10;
        DeltaSummary summary;
        std::string error;
        ASSERT_TRUE(WriteDeltaArchive(archive(), "1.0.1", "1.0.2", {},
                                      {Input("data/big.pack", "big.pack", true, 0644)}, options,
                                      summary, error))
            << error;
        ASSERT_EQ(summary.deltaFiles, 1u);
        const DeltaApplyOutcome outcome = Apply();
        ASSERT_TRUE(outcome.ok()) << DescribeDeltaOutcome(outcome);
        EXPECT_TRUE(dir_.read("data/big.pack") == newPack);
    }
}

// The launcher's way: the delta only stages into the run's stage, and the
// commit puts its files in place with the version file last. A commit
// stopped half-way (here by a file planted where a folder must come, after
// the staging checked the way) is finished by the next run's recovery.
TEST_F(DeltaArchive, StagedFilesWaitForTheCommitAndAStoppedOneRollsForward) {
    dir_.write("QuenVerInfo.ver", "1.0.1\n");
    dir_.write("QuenVerInfoServ.ver", "1.0.2\n");
    const testing::Tree game = testing::Snapshot(dir_.path(), {".quenautopatch"});
    {
        PatchStage stage;
        ASSERT_TRUE(stage.open());
        const WorkerContext context = window_.context();
        const DeltaApplyOutcome outcome =
            ApplyDeltaArchive(archive().c_str(), "1.0.1", "1.0.2", context, &stage);
        ASSERT_TRUE(outcome.ok()) << DescribeDeltaOutcome(outcome);
        EXPECT_EQ(testing::CompareTrees(game, testing::Snapshot(dir_.path(), {".quenautopatch"})),
                  "");
        EXPECT_EQ(fs::file_size(dir_.path() / ".quenautopatch/staging/4"), newPack_.size());

        dir_.write("maps", "in the way");
        stage.addFinalRename("QuenVerInfoServ.ver", "QuenVerInfo.ver");
        ASSERT_EQ(stage.commit(), CommitError::kPlace);
    }
    EXPECT_EQ(dir_.read("readme.txt"), "new readme\n");  // before the stop
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.1\n");  // the version word comes last
    EXPECT_TRUE(dir_.exists(".quenautopatch/apply-journal"));

    fs::remove(dir_.path() / "maps");
    ASSERT_EQ(RecoverInterruptedApply(), RecoveryResult::kFinished);
    EXPECT_EQ(dir_.read("data/pack.bin"), newPack_);
    EXPECT_EQ(dir_.read("maps/town.map"), PatternBytes(5000, 3));
    EXPECT_EQ(dir_.read("QuenVerInfo.ver"), "1.0.2\n");
    EXPECT_FALSE(dir_.exists(".quenautopatch/staging"));
}

TEST(DeltaChunks, CoverTheNewFileAndStayInsideTheOld) {
    DeltaOptions options;
    options.chunkBytes = 100;
    options.marginBytes = 30;
    const auto chunks = PlanChunks(250, 270, options);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].oldOffset, 0u);
    EXPECT_EQ(chunks[0].oldLength, 130u);
    EXPECT_EQ(chunks[1].oldOffset, 70u);
    EXPECT_EQ(chunks[1].oldLength, 160u);
    EXPECT_EQ(chunks[2].oldOffset, 170u);
    EXPECT_EQ(chunks[2].oldLength, 80u);  // clipped at the old file's end
    EXPECT_EQ(chunks[2].newLength, 70u);
    EXPECT_TRUE(PlanChunks(250, 0, options).empty());
}

}  // namespace
}  // namespace quen::delta
