#include "entry_name.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

#include "entry_path.h"

namespace quen {
namespace {

constexpr std::uint16_t kUtf8Flag = 0x0800;

ZipEntry Named(std::string name, std::uint8_t host, std::uint16_t flags = 0) {
    ZipEntry e;
    e.name = std::move(name);
    e.hostSystem = host;
    e.flags = flags;
    return e;
}

// What an entry's name becomes under `encoding`, as a path in the folder;
// nullopt when the name cannot be decoded.
std::optional<std::string> PathOf(const ZipEntry& entry, const char* encoding) {
    EntryNameDecoder decoder;
    EXPECT_TRUE(decoder.open(encoding)) << encoding;
    std::string name, relative;
    if (!decoder.decode(entry, name)) return std::nullopt;
    EXPECT_EQ(MapEntryPath(name, relative), EntryPathError::kOk) << name;
    return relative;
}

TEST(EntryName, DecodesNamesFromTheConfiguredCodePageBeforeSplittingThem) {
    struct Case {
        const char* what;
        ZipEntry entry;
        const char* encoding;
        std::optional<std::string> expected;
    } cases[] = {
        // 許 is B3 5C in Big5: its second byte is the byte of '\'.
        {"big5-trail-backslash", Named("\xb3\x5c\xa5\x69\\\xa7\xf3\xb7\x73.txt", 0), "cp950",
         "許可/更新.txt"},
        {"big5-ntfs-host", Named("\xa7\xf3\xb7\x73/\xb3\x5c.dat", 10), "cp950", "更新/許.dat"},
        {"big5-cut-off", Named("a\xa7.txt", 0), "cp950", std::nullopt},
        {"big5-invalid-pair", Named("\xff\xff.txt", 0), "cp950", std::nullopt},
        {"gbk", Named("\xb8\xfc\xd0\xc2/a.txt", 0), "gbk", "更新/a.txt"},
        // "Ä" 0x8E, "é" 0x82, "ñ" 0xA4, "░" 0xB0, "α" 0xE0, NBSP 0xFF.
        {"cp437", Named("\x8e\x82\xa4\xb0\xe0\xff.txt", 0), "cp437",
         "\u00c4\u00e9\u00f1\u2591\u03b1\u00a0.txt"},
        {"cp437-by-name", Named("\x9e\\x", 0), "CP437", "\u20a7/x"},
        {"utf-8-setting", Named("\xe6\x9b\xb4/\xe6\x96\xb0", 0), "utf-8", "更/新"},
        {"utf-8-setting-invalid", Named("\xe6\x9b.txt", 0), "utf-8", std::nullopt},
        // The UTF-8 flag wins over the setting; other hosts' bytes stay as stored.
        {"utf-8-flag", Named("\xe6\x9b\xb4\xe6\x96\xb0.txt", 0, kUtf8Flag), "cp950", "更新.txt"},
        {"unix-host", Named("\xe6\x9b\xb4\xe6\x96\xb0.txt", 3), "cp950", "更新.txt"},
        {"ascii", Named("plain\\ascii.txt", 0), "cp950", "plain/ascii.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(PathOf(c.entry, c.encoding), c.expected) << c.what;
}

TEST(EntryName, TheUnicodePathFieldWinsOnlyWhenItsCrcMatches) {
    // The reader keeps the field's name only when its CRC-32 is the stored
    // name's; what is kept must still be UTF-8 to be used.
    ZipEntry entry = Named("\xa7\xf3\xb7\x73.txt", 0);
    entry.unicodePath = "新版/更新.txt";
    EXPECT_EQ(PathOf(entry, "cp437"), "新版/更新.txt");
    entry.unicodePath = "\xff\xfe.txt";
    EXPECT_EQ(PathOf(entry, "cp950"), "更新.txt");
}

TEST(EntryName, AcceptsTheSupportedEncodingsOnly) {
    for (const char* good : {"cp950", "CP950", "cp437", "gbk", "GBK", "utf-8", "UTF-8"})
        EXPECT_TRUE(IsSupportedNameEncoding(good)) << good;
    for (const char* bad : {"", "big5", "utf8", "latin1", "cp950 ", "cp9500"}) {
        EXPECT_FALSE(IsSupportedNameEncoding(bad)) << bad;
        EntryNameDecoder decoder;
        EXPECT_FALSE(decoder.open(bad)) << bad;
    }
}

TEST(EntryName, ValidatesUtf8) {
    EXPECT_TRUE(IsValidUtf8("a\u00e9\u8a31\U0001F600"));
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\x9b", "\x80"})
        EXPECT_FALSE(IsValidUtf8(bad)) << bad;
}

}  // namespace
}  // namespace quen
