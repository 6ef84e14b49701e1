#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quen {

enum class EntryPathError {
    kOk,
    kEscapesFolder,  // `..` components climb above the installation folder
    kInvalidName,    // a NUL byte, which no file name can hold
};

const char* EntryPathErrorName(EntryPathError error);

// The stored name bytes of an entry as UTF-8: names made on MS-DOS (host 0)
// are in code page 437 unless the entry's UTF-8 flag (bit 11) is set; other
// hosts' names are taken as stored.
std::string DecodeEntryName(std::string_view stored, std::uint8_t hostSystem, std::uint16_t flags);

std::string Cp437ToUtf8(std::string_view bytes);

// True when the name ends with `/` or `\`, which marks a folder entry whose
// attributes say nothing.
bool EndsWithSeparator(std::string_view name);

// Maps an entry name to a path relative to the installation folder, lexically
// and before anything touches the disk: `\` and `/` separate; separators at
// the end, a `\\?\unc\`, `\\?\` or `\\` prefix, a drive letter with its colon
// and separators at the start are removed; `.` and `..` are resolved. The
// result's components are joined by `/`; it is empty for the folder itself.
EntryPathError MapEntryPath(std::string_view name, std::string& relative);

}  // namespace quen
