// quenpatch-make on real version trees: the archive it writes, extracted by
// the launcher's own extraction over each older tree, gives the new tree;
// unzip accepts it; what it refuses, it refuses before writing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "patch_extraction.h"
#include "recording_window.h"
#include "temp_install_dir.h"
#include "tree_fixtures.h"
#include "zip_reader.h"

namespace quen {
namespace {

using testing::ProcessResult;
using testing::RandomBytes;
using testing::ReadBytes;
using testing::RunProcess;
using testing::TempInstallDir;
using testing::TextBytes;
using testing::TreeDifferences;
using testing::WriteTreeFile;
namespace fs = std::filesystem;

// Each test gets a scratch directory of its own; scratch_ is declared before work_, so it is built
// first and the constructor can take work_ from its path.
class PatchMake : public ::testing::Test {
protected:
    PatchMake() : work_(scratch_.path()) {}

    // Builds the command line from the version and new tree, one --old pair per older tree in the
    // order given, then --out at work_/server; work_ is both the current directory and the capture
    // folder, so process.out and process.err land beside the trees.
    ProcessResult Make(const std::string& version, const std::vector<fs::path>& olds,
                       const fs::path& newTree) {
        std::vector<std::string> argv{QUEN_PATCH_MAKE, "--version", version, "--new",
                                      newTree.string()};
        // For example, {1.0.1, 1.0.2} adds "--old <work>/1.0.1 --old <work>/1.0.2".
        for (const fs::path& old : olds) {
            argv.push_back("--old");
            argv.push_back(old.string());
        }
        argv.push_back("--out");
        argv.push_back(server().string());
        return RunProcess(argv, work_, work_);
    }
    // The fixture never creates this folder; the refusal tests accept it either absent or empty.
    fs::path server() const { return work_ / "server"; }
    fs::path tree(const std::string& name) const { return work_ / name; }

    // Three versions of a small game: 1.0.1, 1.0.2 (what players may hold)
    // and 1.0.3 (the new one), with every kind of change between them.
    void MakeVersions() {
        // The trees are siblings under work_, named by version, so v.filename() gives the text
        // each QuenVerInfo.ver holds, e.g. "1.0.3\r\n".
        const fs::path v1 = tree("1.0.1"), v2 = tree("1.0.2"), v3 = tree("1.0.3");
        for (const fs::path& v : {v1, v2, v3}) {
            WriteTreeFile(v, "same.txt", "the same in every version\n");
            // Seed 1 in every tree gives identical bytes, so the unchanged world.dat must stay out
            // of the archive.
            WriteTreeFile(v, "data/world.dat", RandomBytes(70000, 1));
            WriteTreeFile(v, "QuenVerInfo.ver", v.filename().string() + "\r\n");
        }
        // Changed in 1.0.2 and changed back: only 1.0.2's players need it.
        WriteTreeFile(v1, "reverted.txt", "A\n");
        // 1.0.2 differs from 1.0.3 here, so the archive carries the 2-byte "A\n" even though 1.0.1
        // already matches.
        WriteTreeFile(v2, "reverted.txt", "B\n");
        WriteTreeFile(v3, "reverted.txt", "A\n");
        // Changed in 1.0.2 and kept: only 1.0.1's players need it.
        WriteTreeFile(v1, "settled.txt", "old\n");
        WriteTreeFile(v2, "settled.txt", "new\n");
        WriteTreeFile(v3, "settled.txt", "new\n");
        // The same bytes, now executable.
        WriteTreeFile(v1, "bin/game", "#!/bin/sh\necho game\n", 0644);
        // Same bytes in all three; only the mode changes, so the entry exists just to carry 0755.
        WriteTreeFile(v2, "bin/game", "#!/bin/sh\necho game\n", 0644);
        WriteTreeFile(v3, "bin/game", "#!/bin/sh\necho game\n", 0755);
        // Read-only in every version, changed in the new one.
        WriteTreeFile(v1, "config/locked.cfg", "level=1\n", 0444);
        WriteTreeFile(v2, "config/locked.cfg", "level=1\n", 0444);
        // Every tree writes a fresh file here; the 0444 mode is applied after writing, so no write
        // permission is needed.
        WriteTreeFile(v3, "config/locked.cfg", "level=2\n", 0444);
        // New: incompressible, compressible, a non-ASCII name, an empty file
        // and folder, a link to a file of the tree.
        WriteTreeFile(v3, "data/noise.bin", RandomBytes(100000, 2));
        WriteTreeFile(v3, "text/story.txt", TextBytes(50000));
        WriteTreeFile(v3, "新資料/說明.txt", "說明\n");
        WriteTreeFile(v3, "data/empty.dat", "");
        fs::create_directories(v3 / "saves");
        // The relative target resolves from text/ to same.txt at the tree's root, inside the tree,
        // so it is accepted.
        fs::create_symlink("../same.txt", v3 / "text/same-link.txt");
        // Only in 1.0.1: the patch cannot take it away.
        WriteTreeFile(v1, "obsolete/old.txt", "obsolete\n");
    }

    TempInstallDir scratch_;
    fs::path work_;
};

// The expected names include reverted.txt and settled.txt, each needed by only one older tree, and
// "text/", "saves/" and "新資料/" but not "data/", which every tree already holds.
TEST_F(PatchMake, ExtractedOverEveryOlderTreeGivesTheNewTree) {
    MakeVersions();
    const ProcessResult made = Make("1.0.3", {tree("1.0.1"), tree("1.0.2")}, tree("1.0.3"));
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const fs::path archive = server() / "1.0.3.zip";
    EXPECT_EQ(ReadBytes(server() / "QuenVerInfo.ver"), "1.0.3\r\n");
    // unzip's test mode exits 0 only if every entry checks out.
    EXPECT_EQ(std::system(("unzip -tq '" + archive.string() + "' >/dev/null").c_str()), 0);

    // What it holds: the union of the changes, never the version file.
    ZipReader reader;
    ASSERT_EQ(reader.open(archive.c_str()), ZipError::kOk);
    // Keying by name sorts the entries by bytes, with the UTF-8 names after ASCII ones, so the
    // list below is independent of archive order; that order is checked separately further down.
    std::map<std::string, ZipEntry> entries;
    for (std::size_t i = 0; i < reader.entryCount(); ++i)
        entries[reader.entry(i).name] = reader.entry(i);
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"bin/game", "config/locked.cfg", "data/empty.dat",
                                               "data/noise.bin", "reverted.txt", "saves/",
                                               "settled.txt", "text/", "text/same-link.txt",
                                               "text/story.txt", "新資料/", "新資料/說明.txt"}));
    EXPECT_EQ(entries["data/noise.bin"].method, 0) << "incompressible data are stored";
    // Method 8 is deflate: 50000 bytes of repeated text shrink well, unlike the random noise.bin.
    EXPECT_EQ(entries["text/story.txt"].method, 8);
    // 3 in ZIP's made-by field means Unix, the host whose external attributes carry the permission
    // bits that make the script executable.
    EXPECT_EQ(entries["bin/game"].hostSystem, 3);
    EXPECT_EQ(entries["config/locked.cfg"].externalAttributes & 0x01, 0x01u) << "read-only bit";
    EXPECT_EQ(entries["新資料/說明.txt"].flags & 0x0800, 0x0800) << "UTF-8 name flag";
    // Folders before what they hold, so the extraction makes them first.
    for (std::size_t i = 0; i < reader.entryCount(); ++i) {
        const std::string& folder = reader.entry(i).name;
        if (folder.back() != '/') continue;
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(reader.entry(j).name.rfind(folder, 0), 0u) << reader.entry(j).name;
    }

    // What it says.
    EXPECT_NE(made.out.find("added    text/story.txt  50000 bytes, deflated to"), std::string::npos)
        << made.out;
    // "2 bytes" is the size of the new "A\n".
    EXPECT_NE(made.out.find("changed  reverted.txt  2 bytes"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("wrote " + archive.string() + " ("), std::string::npos) << made.out;
    // The file exists only in 1.0.1, so the report names that tree; extraction cannot remove it,
    // and TreeDifferences ignores what the installation holds beyond the new tree.
    EXPECT_NE(made.err.find("cannot delete: obsolete/ (in " + tree("1.0.1").string() + ")"),
              std::string::npos)
        << made.err;

    // Extracted over each older tree by the launcher's own code.
    for (const char* old : {"1.0.1", "1.0.2"}) {
        SCOPED_TRACE(old);
        TempInstallDir install;
        // With times and modes, as a player's installation has them.
        ASSERT_EQ(std::system(("cp -a '" + tree(old).string() + "/.' .").c_str()), 0);
        fs::copy_file(archive, install.path() / "1.0.3.zip");
        testing::RecordingWindow window;
        // The archive's name is relative, so it is found in the current directory; result 1 means
        // success, and DescribeOutcome explains anything else.
        const ExtractionOutcome outcome = ExtractArchive("1.0.3.zip", window.context());
        ASSERT_EQ(outcome.result, 1) << DescribeOutcome(outcome);
        // The version file is ignored because the archive never carries it; the next line shows it
        // still names the old version.
        EXPECT_EQ(TreeDifferences(install.path(), tree("1.0.3"), {"QuenVerInfo.ver"}),
                  std::vector<std::string>{});
        EXPECT_EQ(install.read("QuenVerInfo.ver"), std::string(old) + "\r\n");
    }
}

// Identical trees still give an archive, 2.zip, with zero entries, and stdout says "nothing".
TEST_F(PatchMake, NothingChangedMakesAnEmptyPatch) {
    WriteTreeFile(tree("a"), "x.txt", "x");
    WriteTreeFile(tree("b"), "x.txt", "x");
    const ProcessResult made = Make("2", {tree("a")}, tree("b"));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.out.find("nothing"), std::string::npos) << made.out;
    ZipReader reader;
    ASSERT_EQ(reader.open((server() / "2.zip").c_str()), ZipError::kOk);
    EXPECT_EQ(reader.entryCount(), 0u);
}

// Every word must exit 2 with a message and leave the server folder absent or empty; "1.0.1" is
// refused because the old tree's version file already holds it.
TEST_F(PatchMake, RefusesVersionWordsTheLauncherWouldRefuse) {
    WriteTreeFile(tree("old"), "a.txt", "a");
    WriteTreeFile(tree("new"), "a.txt", "b");
    WriteTreeFile(tree("old"), "QuenVerInfo.ver", "1.0.1\n");
    // Among them: 65 bytes, a C1 control, Big5 rather than UTF-8, and what the
    // old tree already holds.
    const std::string tooLong(65, '1');
    const std::vector<std::string> words = {
        "",       "../1.0.3", "1.0/3", "1.0\\3",      ".hidden",     "1..2", "1.0 3",
        "1.0\t3", "1.0\x01",  tooLong, "1.0\xC2\x85", "1.0\xA6\xE5", "1.0.1"};
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        const ProcessResult made = Make(word, {tree("old")}, tree("new"));
        EXPECT_EQ(made.exitCode, 2) << made.out;
        EXPECT_NE(made.err, "");
        EXPECT_TRUE(!fs::exists(server()) || fs::is_empty(server()));
    }
    // 64 bytes is accepted, so 64 is the longest word and the 65-byte one above fails on length
    // alone.
    EXPECT_EQ(Make(std::string(64, '1'), {tree("old")}, tree("new")).exitCode, 0);
}

TEST_F(PatchMake, RefusesTreesThatCannotBePatched) {
    // make adds the problem to the old and new trees; says is a substring the error output must
    // contain.
    struct Case {
        const char* name;
        void (*make)(const fs::path& old, const fs::path& fresh);
        const char* says;
    };
    const Case cases[] = {
        {"link out of the tree",
         [](const fs::path&, const fs::path& fresh) {
             // An absolute target outside the tree.
             fs::create_symlink("/etc/hostname", fresh / "outside.txt");
         },
         "outside.txt: symbolic link leads out of the tree"},
        {"link climbing out",
         [](const fs::path&, const fs::path& fresh) {
             // From new/, this resolves to an existing file in the sibling old tree; it is refused
             // for leaving the tree, not for being missing.
             fs::create_symlink("../old/a.txt", fresh / "climb.txt");
         },
         "climb.txt: symbolic link leads out of the tree"},
        {"link to a folder",
         [](const fs::path&, const fs::path& fresh) {
             fs::create_directories(fresh / "dir");
             // The target is relative and inside the tree, but it is a folder.
             fs::create_symlink("dir", fresh / "dirlink");
         },
         "dirlink: symbolic link to something other than a file"},
        {"dangling link",
         [](const fs::path&, const fs::path& fresh) {
             fs::create_symlink("nowhere", fresh / "dangling");
         },
         "dangling: symbolic link leads nowhere"},
        {"folder where a file was",
         [](const fs::path& old, const fs::path& fresh) {
             // A file in the old tree and a folder of the same name in the new one.
             WriteTreeFile(old, "thing", "file");
             WriteTreeFile(fresh, "thing/inside.txt", "now a folder");
         },
         "cannot patch thing: a folder here, a file in"},
        {"backslash in a name",
         [](const fs::path&, const fs::path& fresh) { WriteTreeFile(fresh, "a\\b.txt", "x"); },
         "cannot patch a\\b.txt: the launcher would extract it as \"a/b.txt\""},
        {"drive prefix",
         [](const fs::path&, const fs::path& fresh) { WriteTreeFile(fresh, "c:x.txt", "x"); },
         "cannot patch c:x.txt: the launcher would extract it as \"x.txt\""},
        {"file where a folder was",
         [](const fs::path& old, const fs::path& fresh) {
             // The reverse: a folder before, a file now.
             WriteTreeFile(old, "thing/inside.txt", "a folder");
             WriteTreeFile(fresh, "thing", "now a file");
         },
         "cannot patch thing: a file here, a folder in"},
    };
    // Both trees are rebuilt for each case, with a.txt differing so there is a real change to
    // make; each case must leave neither the archive nor the version file in the server folder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree("old"));
        fs::remove_all(tree("new"));
        WriteTreeFile(tree("old"), "a.txt", "a");
        WriteTreeFile(tree("new"), "a.txt", "b");
        c.make(tree("old"), tree("new"));
        const ProcessResult made = Make("9", {tree("old")}, tree("new"));
        EXPECT_EQ(made.exitCode, 2);
        EXPECT_NE(made.err.find(c.says), std::string::npos) << made.err;
        EXPECT_FALSE(fs::exists(server() / "9.zip"));
        EXPECT_FALSE(fs::exists(server() / "QuenVerInfo.ver"));
    }
}

TEST_F(PatchMake, RefusesBadArguments) {
    WriteTreeFile(tree("old"), "a.txt", "a");
    // In order: no arguments; no --old; a --new that does not exist; --new and --old both the old
    // tree, with --out inside it; an unknown option. The relative "s" resolves against work_.
    const std::vector<std::vector<std::string>> cases = {
        {QUEN_PATCH_MAKE},
        {QUEN_PATCH_MAKE, "--version", "2", "--new", tree("old").string(), "--out", "s"},
        {QUEN_PATCH_MAKE, "--version", "2", "--new", (work_ / "missing").string(), "--old",
         tree("old").string(), "--out", "s"},
        {QUEN_PATCH_MAKE, "--version", "2", "--new", tree("old").string(), "--old",
         tree("old").string(), "--out", (tree("old") / "server").string()},
        {QUEN_PATCH_MAKE, "--frobnicate"},
    };
    for (const auto& argv : cases) {
        const ProcessResult made = RunProcess(argv, work_, work_);
        // On failure, argv.size() shows which case it was.
        EXPECT_EQ(made.exitCode, 2) << argv.size() << made.err;
    }
    const ProcessResult help = RunProcess({QUEN_PATCH_MAKE, "--help"}, work_, work_);
    EXPECT_EQ(help.exitCode, 0);
    // The help text must describe the archive as a union of changes.
    EXPECT_NE(help.out.find("union"), std::string::npos);
}

}  // namespace
}  // namespace quen
