#include "entry_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "entry_attributes.h"

namespace quen {
namespace {

struct PathCase {
    const char* name;
    const char* expected;  // nullptr: the entry fails
    EntryPathError error = EntryPathError::kOk;
};

TEST(EntryPath, MapsNamesLexicallyInsideTheFolder) {
    const PathCase cases[] = {
        {"a.txt", "a.txt"},
        {"data/maps/m1.map", "data/maps/m1.map"},
        {"data\\maps\\m1.map", "data/maps/m1.map"},
        {"data/maps\\m1.map", "data/maps/m1.map"},
        {"data/", "data"},
        {"data\\\\/", "data"},
        {"a//b///c", "a/b/c"},
        {"./a/./b", "a/b"},
        {"a/b/../c", "a/c"},
        {"a/..", ""},
        {"./", ""},
        {"/etc/passwd", "etc/passwd"},
        {"\\\\server\\share\\f.txt", "server/share/f.txt"},
        {"//server/share/f.txt", "server/share/f.txt"},
        {"\\\\?\\C:\\game\\f.txt", "game/f.txt"},
        {"\\\\?\\UNC\\server\\share\\f.txt", "server/share/f.txt"},
        {"//?/unc/server/f.txt", "server/f.txt"},
        {"\\\\?\\uNc\\srv\\f", "srv/f"},
        {"C:\\Windows\\win.ini", "Windows/win.ini"},
        {"c:/x", "x"},
        {"C:relative.txt", "relative.txt"},
        {"1:/x", "1:/x"},  // not a drive letter: the colon stays in the name
        {"a:b/c", "b/c"},
        {"data/C:/x", "data/C:/x"},
        {"..", nullptr, EntryPathError::kEscapesFolder},
        {"../evil.txt", nullptr, EntryPathError::kEscapesFolder},
        {"a/../../evil.txt", nullptr, EntryPathError::kEscapesFolder},
        {"..\\evil.txt", nullptr, EntryPathError::kEscapesFolder},
        {"/../evil.txt", nullptr, EntryPathError::kEscapesFolder},
        {"C:..\\evil.txt", nullptr, EntryPathError::kEscapesFolder},
        {"\\\\?\\C:\\..\\evil.txt", nullptr, EntryPathError::kEscapesFolder},
        {"a/./../b/../..", nullptr, EntryPathError::kEscapesFolder},
        {"...", "..."},
        {"..a/b..", "..a/b.."},
    };
    for (const PathCase& c : cases) {
        std::string relative = "garbage";
        const EntryPathError error = MapEntryPath(c.name, relative);
        if (c.expected) {
            EXPECT_EQ(error, EntryPathError::kOk) << c.name;
            EXPECT_EQ(relative, c.expected) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
}

TEST(EntryPath, RefusesANulInTheName) {
    std::string relative;
    EXPECT_EQ(MapEntryPath(std::string_view("a\0b", 3), relative), EntryPathError::kInvalidName);
}

TEST(EntryPath, Cp437TableIsCompleteAndValidUtf8) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    const std::string utf8 = Cp437ToUtf8(all);
    // Every byte becomes exactly one character.
    std::size_t count = 0;
    for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
    EXPECT_EQ(count, 256u);
    EXPECT_EQ(Cp437ToUtf8("\x9e\xfb"), "\u20a7\u221a");
}

ZipEntry Entry(std::uint8_t host, std::uint32_t attributes) {
    ZipEntry e;
    e.hostSystem = host;
    e.externalAttributes = attributes;
    return e;
}

TEST(EntryAttributes, MapsHostAttributesToPermissions) {
    struct Case {
        std::uint8_t host;
        std::uint32_t attributes;
        const char* name;
        bool folder;
        mode_t mode;
    } cases[] = {
        {0, 0x20, "a.txt", false, 0644},  // normal: the owner may write
        {0, 0x00, "a.txt", false, 0644},
        {0, 0x21, "a.txt", false, 0444},   // read-only clears every write bit
        {10, 0x01, "a.txt", false, 0444},  // NTFS host: the same byte
        {0, 0x10, "d", true, 0755},
        {0, 0x11, "d", true, 0755},   // read-only folder stays writable
        {0, 0x00, "d/", true, 0755},  // no attributes, trailing separator
        {0, 0x00, "d\\", true, 0755},
        {3, 0100640u << 16, "a", false, 0640},
        {3, (0104755u << 16), "a", false, 0755},  // setuid dropped
        {3, (0103777u << 16), "a", false, 0755},  // sticky, setgid dropped, umask taken
        {3, (0040777u << 16), "d", true, 0755},   // the umask holds for folders too
        {3, (0040700u << 16) | 0x10, "d/", true, 0700},
        {3, (0040750u << 16), "d", true, 0750},
        {3, (0120777u << 16), "link", false, 0644},  // a link becomes a normal file
        {3, (0010644u << 16), "fifo", false, 0644},
        {3, 0x21, "a", false, 0444},  // Unix host without a mode
        {3, 0x00, "d/", true, 0755},
        // A trailing '/' makes a folder whatever the attributes say.
        {0, 0x20, "newdir/", true, 0755},
        {0, 0x01, "newdir/", true, 0755},
        {3, (0100644u << 16), "newdir/", true, 0755},
        {10, 0x20, "sub/newdir/", true, 0755},
        // A trailing '\\' does so only without attributes (a decoded name may
        // end in a real backslash).
        {0, 0x20, "x\\", false, 0644},
    };
    for (const auto& c : cases) {
        const EntryAttributes a = ResolveEntryAttributes(Entry(c.host, c.attributes), c.name, 022);
        EXPECT_EQ(a.folder, c.folder) << c.name << " " << std::hex << c.attributes;
        EXPECT_EQ(a.mode, c.mode) << c.name << " " << std::hex << c.attributes;
    }
    EXPECT_EQ(ResolveEntryAttributes(Entry(0, 0x20), "a", 077).mode, mode_t(0600));
}

TEST(EntryAttributes, DosTimeIsLocalTime) {
    // 2024-03-05 10:20:30 (date 44 << 9 | 3 << 5 | 5, time 10 << 11 | 20 << 5 | 15),
    // taken in a zone eight hours east of UTC: 02:20:30 UTC.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    const std::time_t t = DosDateTimeToTime((44 << 9) | (3 << 5) | 5, (10 << 11) | (20 << 5) | 15);
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(t, std::time_t(1709605230));
}

TEST(EntryAttributes, ReadsTheUmaskWithoutChangingIt) {
    const mode_t before = ::umask(027);
    EXPECT_EQ(CurrentUmask(), mode_t(027));
    ::umask(before);
    EXPECT_EQ(CurrentUmask(), before);
}

}  // namespace
}  // namespace quen
