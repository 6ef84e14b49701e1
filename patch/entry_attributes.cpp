#include "entry_attributes.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "entry_path.h"

namespace quen {

namespace {

constexpr std::uint8_t kHostUnix = 3;
constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr mode_t kPermissionBits = 0777;
constexpr mode_t kWriteBits = 0222;

}  // namespace

EntryAttributes ResolveEntryAttributes(const ZipEntry& entry, std::string_view decodedName,
                                       mode_t umask) {
    const std::uint32_t attributes = entry.externalAttributes;
    const mode_t unixMode = mode_t(attributes >> 16);
    EntryAttributes result;
    // A name ending in '/' names a folder whatever the attributes say, as
    // unzip, bsdtar and Python read it; made a file, it would block every
    // later entry inside it.
    const bool slashFolder = !decodedName.empty() && decodedName.back() == '/';
    if (entry.hostSystem == kHostUnix && unixMode != 0) {
        result.folder = S_ISDIR(unixMode) || (attributes & kDosDirectory) != 0 || slashFolder;
        // The archive's modes pass through the umask, as for any program that
        // creates files: a mode of 0777 must not open the folder to everyone
        // when the player's mask says otherwise.
        if (S_ISDIR(unixMode) || (!result.folder && S_ISREG(unixMode)))
            result.mode = unixMode & kPermissionBits & ~umask;
        else if (result.folder)
            result.mode = 0777 & ~umask;  // a file's mode says nothing of a folder
        else
            result.mode = 0666 & ~umask;  // a link or special file becomes a normal file
        return result;
    }
    result.folder = (attributes & kDosDirectory) != 0 || slashFolder ||
                    (attributes == 0 && EndsWithSeparator(decodedName));
    if (result.folder) {
        result.mode = 0777 & ~umask;
    } else {
        result.mode = 0666 & ~umask;
        if (attributes & kDosReadOnly) result.mode &= ~kWriteBits;
    }
    return result;
}

std::time_t DosDateTimeToTime(std::uint16_t dosDate, std::uint16_t dosTime) {
    std::tm tm{};
    tm.tm_sec = (dosTime & 0x1f) * 2;
    tm.tm_min = (dosTime >> 5) & 0x3f;
    tm.tm_hour = dosTime >> 11;
    tm.tm_mday = dosDate & 0x1f;
    tm.tm_mon = ((dosDate >> 5) & 0x0f) - 1;
    tm.tm_year = (dosDate >> 9) + 80;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

mode_t CurrentUmask() {
    // Linux shows the mask in /proc; umask() itself would have to change it
    // for a moment, racing with other threads that create files.
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found) return mode_t(mask) & kPermissionBits;
    }
    return 022;
}

}  // namespace quen
