#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quen {

enum class EntryPathError {
    kOk,
    kEscapesFolder,  // `..` components climb above the installation folder
    kInvalidName,    // a NUL byte, which no file name can hold
    kUndecodable,    // the stored bytes are no text in the archive's code page
};

const char* EntryPathErrorName(EntryPathError error);

// Code page 437 bytes as UTF-8 (every byte is a character).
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
