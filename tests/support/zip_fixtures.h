#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quen::testing {

// One entry of a hand-made archive. Every field the reader checks can be set
// on its own, so that a test can build exactly the defect it is named after.
// Start from Stored() or Deflated(), which fill in a consistent entry.
struct RawEntry {
    std::string name;
    std::optional<std::string> localName;  // when the local header should differ
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint16_t> localFlags;
    std::optional<std::uint16_t> localMethod;
    std::uint8_t hostSystem = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = (44 << 9) | (3 << 5) | 5;  // 2024-03-05
    std::uint32_t crc32 = 0;
    std::optional<std::uint32_t> localCrc32;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::string payload;       // the bytes that follow the local header
    bool zip64 = false;        // sizes and offset in Zip64 extra fields
    std::string centralExtra;  // further extra fields of the central record, as laid out

    static RawEntry Stored(std::string name, std::string_view data);
    static RawEntry Deflated(std::string name, std::string_view data);
    static RawEntry Folder(std::string name);
};

struct RawZipOptions {
    std::vector<std::size_t> centralOrder;  // indexes into the entries; empty: as written
    bool zip64End = false;                  // Zip64 end record and locator
    std::string comment;
};

// Lays out local headers with their payloads, the central directory and the
// end record(s), exactly as the entries say.
std::string BuildRawZip(const std::vector<RawEntry>& entries, const RawZipOptions& options = {});

std::uint32_t Crc32(std::string_view data);
std::string RawDeflate(std::string_view data);
std::string PatternBytes(std::size_t size, std::uint32_t seed = 1);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Runs a shell command; returns its exit status (-1 if it did not run).
int RunShell(const std::string& command);
std::string ShellQuote(std::string_view text);
// Runs Debian's Python (which has the standard library only, as we need) on
// `script` with `args`; returns the exit status.
int RunPython(const std::string& script, const std::vector<std::string>& args = {});

// What a folder holds, path by path, for comparing two extractions.
struct TreeItem {
    char type = '?';  // 'f' file, 'd' folder, 'l' link, '?' other
    std::string bytes;
    std::time_t mtime = 0;
    mode_t mode = 0;  // permission bits
};
using Tree = std::map<std::string, TreeItem>;
// `skip` names top-level items to leave out.
Tree Snapshot(const std::filesystem::path& root, const std::vector<std::string>& skip = {});
// An empty text when equal, else a description of the first differences.
std::string CompareTrees(const Tree& expected, const Tree& actual, bool compareFolderTimes = false);

// A temporary folder of its own (for sources and reference extractions),
// removed with its contents afterwards. Unlike TempInstallDir it leaves the
// current directory alone.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

// Sets a file's modification time (and access time) to `time`.
void SetMtime(const std::filesystem::path& path, std::time_t time);
// A local time with even seconds, so that MS-DOS time keeps it exactly.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second);

}  // namespace quen::testing
