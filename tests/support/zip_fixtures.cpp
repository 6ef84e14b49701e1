/*
 * Builds byte-exact ZIP archives from hand-set entries, and gives tests helpers for files, shell
 * commands, folder snapshots and temporary folders. The RawEntry factories fill in a matching CRC,
 * sizes and attributes. BuildRawZip then writes every local header with its payload, noting each
 * header's offset, and after them the central records that point back to those offsets, followed
 * by the end record or records. Snapshot and CompareTrees turn two extracted folders into
 * path-keyed maps and report their differences as text. ScratchDir owns a mkdtemp folder for the
 * life of a test and deletes it, read-only folders included.
 */
#include "zip_fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quen::testing {

namespace {

// ZIP fields are little-endian, so the low byte goes first; Put32 and Put64 build on this by
// writing the low half before the high half.
void Put16(std::string& out, std::uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
    Put16(out, std::uint16_t(v));
    Put16(out, std::uint16_t(v >> 16));
}
void Put64(std::string& out, std::uint64_t v) {
    Put32(out, std::uint32_t(v));
    Put32(out, std::uint32_t(v >> 32));
}

}  // namespace

std::uint32_t Crc32(std::string_view data) {
    return std::uint32_t(
        crc32_z(0, reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

// Negative window bits make zlib write a raw deflate stream with no zlib header or trailer, which
// is the form a ZIP entry with method 8 carries.
std::string RawDeflate(std::string_view data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The buffer is deflateBound plus some slack, so the single Z_FINISH call below has room for
    // the whole stream; resizing to total_out then trims the unused tail.
    std::string out(deflateBound(&z, uLong(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The same size and seed always give the same bytes. The output alternates in 4096-byte blocks:
// even blocks repeat the 23 letters from 'a' to 'w', odd blocks take the top byte of x.
std::string PatternBytes(std::size_t size, std::uint32_t seed) {
    // Half predictable, half noisy, so that deflate has work of both kinds.
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        // x advances on every byte, predictable blocks included, so a noisy byte depends on its
        // position as well as on the seed.
        x = x * 1103515245u + 12345u;
        // For example, i = 4096 falls in block 1 (odd) and is noisy, while i = 8192 falls in block
        // 2 and is the letter 'a' + 8192 % 23.
        out[i] = (i / 4096) % 2 ? char(x >> 24) : char('a' + i % 23);
    }
    return out;
}

// A stored entry has method 0, equal compressed and uncompressed sizes, and the data itself as
// payload.
RawEntry RawEntry::Stored(std::string name, std::string_view data) {
    RawEntry e;
    e.name = std::move(name);
    e.method = 0;
    e.crc32 = Crc32(data);
    e.compressedSize = e.uncompressedSize = data.size();
    e.payload = std::string(data);
    e.externalAttributes = 0x20;  // archive bit, as Windows tools set it
    return e;
}

// Reuses Stored for the CRC and the uncompressed size, which both describe the original data, then
// replaces only the payload and the compressed size.
RawEntry RawEntry::Deflated(std::string name, std::string_view data) {
    RawEntry e = Stored(std::move(name), data);
    e.method = 8;
    e.payload = RawDeflate(data);
    e.compressedSize = e.payload.size();
    return e;
}

RawEntry RawEntry::Folder(std::string name) {
    RawEntry e = Stored(std::move(name), "");
    // Replaces the archive bit with 0x10, the MS-DOS folder attribute; the payload is empty and
    // the CRC is that of no bytes.
    e.externalAttributes = 0x10;
    return e;
}

std::string BuildRawZip(const std::vector<RawEntry>& entries, const RawZipOptions& options) {
    std::string out;
    std::vector<std::uint64_t> offsets;
    for (const RawEntry& e : entries) {
        // The local header's offset is recorded before anything is written, so a central record
        // can point at it even when centralOrder lists the entries in another order.
        offsets.push_back(out.size());
        // The overrides (localName, localFlags, localMethod, localCrc32) apply only to the local
        // header; central records always use the main fields, so a test can make the two disagree.
        const std::string& localName = e.localName ? *e.localName : e.name;
        std::string extra;
        // The local Zip64 extra field has id 1 and 16 data bytes, the uncompressed size and then
        // the compressed size; the 32-bit fields then hold 0xffffffff.
        if (e.zip64) {
            Put16(extra, 1);
            Put16(extra, 16);
            Put64(extra, e.uncompressedSize);
            Put64(extra, e.compressedSize);
        }
        Put32(out, 0x04034b50);
        Put16(out, e.zip64 ? 45 : 20);
        Put16(out, e.localFlags ? *e.localFlags : e.flags);
        Put16(out, e.localMethod ? *e.localMethod : e.method);
        Put16(out, e.dosTime);
        Put16(out, e.dosDate);
        Put32(out, e.localCrc32 ? *e.localCrc32 : e.crc32);
        Put32(out, e.zip64 ? 0xffffffff : std::uint32_t(e.compressedSize));
        Put32(out, e.zip64 ? 0xffffffff : std::uint32_t(e.uncompressedSize));
        Put16(out, std::uint16_t(localName.size()));
        Put16(out, std::uint16_t(extra.size()));
        out += localName;
        out += extra;
        out += e.payload;
    }

    // centralOrder may leave out or repeat indexes; the entry counts in the end records follow
    // order.size(), not entries.size().
    std::vector<std::size_t> order = options.centralOrder;
    if (order.empty())
        for (std::size_t i = 0; i < entries.size(); ++i) order.push_back(i);
    const std::uint64_t cdOffset = out.size();
    for (std::size_t i : order) {
        const RawEntry& e = entries[i];
        std::string extra;
        // The central Zip64 field also carries the local header's offset, which makes 24 data
        // bytes.
        if (e.zip64) {
            Put16(extra, 1);
            Put16(extra, 24);
            Put64(extra, e.uncompressedSize);
            Put64(extra, e.compressedSize);
            Put64(extra, offsets[i]);
        }
        // centralExtra is appended after any Zip64 field and is counted in the extra length
        // written below.
        extra += e.centralExtra;
        Put32(out, 0x02014b50);
        // The high byte of 'version made by' holds hostSystem; with 0, for example, the field is
        // 45.
        Put16(out, std::uint16_t((e.hostSystem << 8) | 45));
        Put16(out, e.zip64 ? 45 : 20);
        Put16(out, e.flags);
        Put16(out, e.method);
        Put16(out, e.dosTime);
        Put16(out, e.dosDate);
        Put32(out, e.crc32);
        Put32(out, e.zip64 ? 0xffffffff : std::uint32_t(e.compressedSize));
        Put32(out, e.zip64 ? 0xffffffff : std::uint32_t(e.uncompressedSize));
        Put16(out, std::uint16_t(e.name.size()));
        Put16(out, std::uint16_t(extra.size()));
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, 0);
        Put32(out, e.externalAttributes);
        Put32(out, e.zip64 ? 0xffffffff : std::uint32_t(offsets[i]));
        out += e.name;
        out += extra;
    }
    // Taken before the Zip64 end record is written, so the size counts only the central records.
    const std::uint64_t cdSize = out.size() - cdOffset;
    if (options.zip64End) {
        const std::uint64_t recordOffset = out.size();
        Put32(out, 0x06064b50);
        // 44 is the length of the record after its signature and this size field.
        Put64(out, 44);
        Put16(out, 45);
        Put16(out, 45);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, order.size());
        Put64(out, order.size());
        Put64(out, cdSize);
        Put64(out, cdOffset);
        // The locator follows the record and gives its offset, so a reader can find it by working
        // back from the end record.
        Put32(out, 0x07064b50);
        Put32(out, 0);
        Put64(out, recordOffset);
        Put32(out, 1);
    }
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // With zip64End, the classic end record holds only all-ones values, which send a reader to the
    // Zip64 record for the counts, size and offset.
    Put16(out, options.zip64End ? 0xffff : std::uint16_t(order.size()));
    Put16(out, options.zip64End ? 0xffff : std::uint16_t(order.size()));
    Put32(out, options.zip64End ? 0xffffffff : std::uint32_t(cdSize));
    Put32(out, options.zip64End ? 0xffffffff : std::uint32_t(cdOffset));
    Put16(out, std::uint16_t(options.comment.size()));
    out += options.comment;
    return out;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream truncates any earlier content and is closed at the end of the statement.
void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), std::streamsize(bytes.size()));
}

int RunShell(const std::string& command) {
    const int status = std::system(command.c_str());
    // A command killed by a signal also gives -1, not an exit status.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Wraps the text in single quotes, and each embedded quote becomes '\'' (close, escaped quote,
// reopen): it's turns into 'it'\''s' and the empty text into ''.
std::string ShellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// The script goes in through -c and each argument is quoted separately, so the script sees them as
// sys.argv[1] onward.
int RunPython(const std::string& script, const std::vector<std::string>& args) {
    std::string command = "/usr/bin/python3 -c " + ShellQuote(script);
    for (const auto& arg : args) command += " " + ShellQuote(arg);
    return RunShell(command);
}

Tree Snapshot(const std::filesystem::path& root, const std::vector<std::string>& skip) {
    namespace fs = std::filesystem;
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // generic_string uses '/' as the separator, so keys and skip names look the same on any
        // platform.
        const std::string relative = fs::relative(it->path(), root).generic_string();
        bool skipped = false;
        // A skip name must equal the whole relative path; a skipped folder is not entered, so
        // nothing beneath it is recorded either.
        for (const auto& s : skip) skipped |= relative == s;
        if (skipped) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // lstat describes a link itself rather than its target, so links are recorded as 'l' and
        // never read; an item that vanished meanwhile is left out.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        TreeItem item;
        // Keeps the setuid, setgid and sticky bits along with the permission bits.
        item.mode = st.st_mode & 07777;
        item.mtime = st.st_mtime;
        if (S_ISREG(st.st_mode)) {
            item.type = 'f';
            item.bytes = ReadFile(it->path());
        } else if (S_ISDIR(st.st_mode)) {
            item.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            item.type = 'l';
        }
        tree[relative] = std::move(item);
    }
    return tree;
}

// Lists every difference, not just the first: entries missing from actual, each field that
// differs, then entries actual has beyond expected.
std::string CompareTrees(const Tree& expected, const Tree& actual, bool compareFolderTimes) {
    std::ostringstream out;
    for (const auto& [path, want] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) {
            out << "missing: " << path << "\n";
            continue;
        }
        const TreeItem& got = found->second;
        if (got.type != want.type) out << "type differs: " << path << "\n";
        if (got.bytes != want.bytes)
            out << "bytes differ: " << path << " (" << got.bytes.size() << " vs "
                << want.bytes.size() << ")\n";
        if (got.mode != want.mode)
            out << "mode differs: " << path << std::oct << " (" << got.mode << " vs " << want.mode
                << ")\n"
                << std::dec;
        // Times are compared for files always, but for folders and links only with
        // compareFolderTimes.
        if ((want.type == 'f' || compareFolderTimes) && got.mtime != want.mtime)
            out << "mtime differs: " << path << " (" << got.mtime << " vs " << want.mtime << ")\n";
    }
    for (const auto& [path, item] : actual)
        if (!expected.count(path)) out << "unexpected: " << path << "\n";
    return out.str();
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quen-scratch-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty and the destructor does
    // nothing.
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Read-only folders from a test must not keep their contents.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The iterator yields a folder before it enters it, so granting owner rwx here lets it
        // then list a folder a test made unreadable, and lets remove_all delete its contents.
        // Links are skipped, so nothing outside is changed.
        if (!it->is_symlink() && it->is_directory())
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

void SetMtime(const std::filesystem::path& path, std::time_t time) {
    // Sets the access time and the modification time both; with AT_SYMLINK_NOFOLLOW a link gets
    // its own times rather than its target's.
    const struct timespec times[2] = {{time, 0}, {time, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether summer time applies; for 2024-03-05 the fields become year 124
    // and month 2.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace quen::testing
