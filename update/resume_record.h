#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quen {

// What the server said about a file whose partial download is kept, so that a
// later run continues it only when the server still has the same file.
struct ResumeRecord {
    std::int64_t size = 0;  // the server's SIZE; 0 when it gave none
    std::string modified;   // the server's MDTM time; empty when it gave none

    bool operator==(const ResumeRecord&) const = default;
};

// The record kept beside the partial file `partialPath`.
std::string ResumeRecordPath(const std::string& partialPath);

// Reads the record of `partialPath`; empty when there is none or it is not
// one of ours (a partial file without a record is never continued).
std::optional<ResumeRecord> LoadResumeRecord(const std::string& partialPath);

// Writes the record of `partialPath` (never through a link); false on failure.
bool SaveResumeRecord(const std::string& partialPath, const ResumeRecord& record);

// Removes the partial file and its record.
void DropPartial(const std::string& partialPath);

}  // namespace quen
