/*
 * Keeps a small text record beside a partial download, holding the server's size and modification
 * time, so a later run continues the partial file only when the server still reports the same
 * file. SaveResumeRecord writes it, LoadResumeRecord reads it back and refuses anything not in
 * exactly its format, and DropPartial removes both files.
 */
#include "resume_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "file_writer.h"

namespace quen {
namespace {

// A record is two short lines; anything longer is not ours.
constexpr std::size_t kMaxRecordSize = 512;

// Allows only '!' through '~', so no blank or newline can split a saved line; an empty word
// passes.
bool IsPrintableWord(std::string_view text) {
    for (const char c : text)
        if (c <= ' ' || c > '~') return false;
    return true;
}

}  // namespace

std::string ResumeRecordPath(const std::string& partialPath) { return partialPath + ".resume"; }

std::optional<ResumeRecord> LoadResumeRecord(const std::string& partialPath) {
    const int fd = ::open(ResumeRecordPath(partialPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One byte past the limit tells a 512-byte file from a longer one: reading stops at 513 bytes
    // and the check below refuses it.
    char buffer[kMaxRecordSize + 1];
    std::size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + used, sizeof buffer - used);
        // A read error ends reading like end of file; what arrived is still parsed.
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
        if (used == sizeof buffer) break;
    }
    ::close(fd);
    if (used > kMaxRecordSize) return std::nullopt;

    // "size <bytes>\nmdtm <time>\n"; the time may be absent.
    std::string_view text(buffer, used);
    ResumeRecord record;
    bool haveSize = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Every line, the last one too, must end in a newline.
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.starts_with("size ")) {
            const std::string_view value = line.substr(5);
            const auto [last, error] =
                std::from_chars(value.data(), value.data() + value.size(), record.size);
            // The number must fill the whole value: "size 12x" and negative sizes are refused; a
            // repeated size line overwrites the earlier one.
            if (error != std::errc() || last != value.data() + value.size() || record.size < 0)
                return std::nullopt;
            haveSize = true;
        } else if (line.starts_with("mdtm ")) {
            record.modified = line.substr(5);
            if (!IsPrintableWord(record.modified)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // A record with only a time is refused; size 0 is accepted.
    if (!haveSize) return std::nullopt;
    return record;
}

bool SaveResumeRecord(const std::string& partialPath, const ResumeRecord& record) {
    // Refusing a non-printable time keeps the saved file loadable; an empty time writes no mdtm
    // line and loads back empty, so records round-trip equal.
    if (!IsPrintableWord(record.modified)) return false;
    std::string text = "size " + std::to_string(record.size) + "\n";
    if (!record.modified.empty()) text += "mdtm " + record.modified + "\n";
    FileWriter file;
    if (!file.Open(ResumeRecordPath(partialPath))) return false;
    const std::span<char> space = file.Space(text.size());
    if (space.size() < text.size()) return false;
    text.copy(space.data(), text.size());
    file.Commit(text.size());
    return file.Close();
}

// The record goes first, so an interruption between the two unlinks leaves a partial file without
// a record, which is never continued; failures are ignored.
void DropPartial(const std::string& partialPath) {
    ::unlink(ResumeRecordPath(partialPath).c_str());
    ::unlink(partialPath.c_str());
}

}  // namespace quen
