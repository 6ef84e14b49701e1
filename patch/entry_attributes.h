#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string_view>

#include "zip_reader.h"

namespace quen {

// What an entry becomes on disk: a folder or a plain file, and its permission
// bits. Nothing else is ever made: a Unix symbolic link, device or pipe entry
// becomes a plain file holding its stored bytes, as it would on Windows.
struct EntryAttributes {
    bool folder = false;
    mode_t mode = 0;  // permission bits only, never setuid, setgid or sticky
};

// Reads the external attributes as the host system that made the entry wrote
// them: the Unix mode in the upper 16 bits for Unix hosts (3), the MS-DOS
// attribute byte for every other host (and for Unix hosts that stored no
// mode). A `decodedName` ending in '/' is a folder whatever the attributes;
// one ending in '\' only when the attributes are all zero. `umask` is taken
// from Unix modes, and shapes the permissions of MS-DOS entries, which carry
// none of their own:
//   - "normal" means the owner may write: 0666 (files) or 0777 (folders) less
//     the umask;
//   - the read-only bit (0x01) clears every write bit of a file. On a folder
//     it is left out: on Windows it does not stop files being written into
//     the folder, on Linux it would.
EntryAttributes ResolveEntryAttributes(const ZipEntry& entry, std::string_view decodedName,
                                       mode_t umask);

// The MS-DOS date and time taken as local time (2-second resolution, years
// from 1980).
std::time_t DosDateTimeToTime(std::uint16_t dosDate, std::uint16_t dosTime);

// The process's file mode creation mask, read without changing it.
mode_t CurrentUmask();

}  // namespace quen
