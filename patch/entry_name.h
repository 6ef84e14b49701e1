#pragma once

#include <iconv.h>

#include <string>
#include <string_view>

#include "zip_reader.h"

namespace quen {

// The code pages a patch's names may be written in, as the setting spells
// them (letters compared without regard to case): "cp950" (Traditional
// Chinese Windows, the default), "cp437", "gbk" and "utf-8".
bool IsSupportedNameEncoding(std::string_view encoding);

// True when `a` and `b` differ at most in the case of ASCII letters, as names
// and settings are compared where case does not matter.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Turns the stored name bytes of entries into UTF-8. Names flagged as UTF-8
// (bit 11) are taken as stored. Names made on MS-DOS or Windows hosts without
// the flag are in the code page of the machine that made the archive, which
// the archive does not record: they are decoded from the configured one. An
// Info-ZIP Unicode Path field whose CRC-32 matches the stored name wins over
// both. Names from other hosts are taken as stored.
//
// Separators are left as they are: a double-byte character may end in 0x5C,
// the byte of `\`, so separators can only be told apart after decoding.
class EntryNameDecoder {
public:
    EntryNameDecoder() = default;
    ~EntryNameDecoder();
    EntryNameDecoder(const EntryNameDecoder&) = delete;
    EntryNameDecoder& operator=(const EntryNameDecoder&) = delete;

    // False when the encoding is not one of the supported ones or the
    // system's iconv lacks it.
    bool open(std::string_view encoding);

    // False when the name holds bytes that are no text in the code page.
    bool decode(const ZipEntry& entry, std::string& utf8);

    // The stored bytes of a name without the UTF-8 flag, decoded from the
    // configured code page alone.
    bool decodeBytes(std::string_view stored, std::string& utf8);

private:
    enum class Page { kNone, kCp437, kIconv };
    Page page_ = Page::kNone;
    iconv_t converter_ = iconv_t(-1);
};

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace quen
