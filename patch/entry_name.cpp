/*
 * Decodes ZIP entry names to UTF-8. decode tries a Unicode Path field that is well-formed UTF-8
 * first, then takes names flagged UTF-8 or made on hosts outside the code-page list as stored, and
 * only otherwise decodes the stored bytes through decodeBytes. open must succeed first: it looks
 * the setting up in kSupported and picks either the built-in CP437 table or an iconv converter; an
 * unopened decoder fails every code-page name.
 */
#include "entry_name.h"

#include <errno.h>

#include <cstdint>

#include "entry_path.h"

namespace quen {

namespace {

constexpr std::uint16_t kFlagUtf8Name = 0x0800;

// The hosts whose tools write names in the machine's code page: MS-DOS and
// FAT (0), OS/2 HPFS (6), Windows NTFS (10) and VFAT (14).
bool IsCodePageHost(std::uint8_t host) {
    return host == 0 || host == 6 || host == 10 || host == 14;
}

struct Supported {
    const char* setting;
    const char* iconvName;  // nullptr: our own table
};
// A null iconv name sends that setting to Cp437ToUtf8 instead of iconv.
constexpr Supported kSupported[] = {
    {"cp950", "CP950"},
    {"cp437", nullptr},
    {"gbk", "GBK"},
    {"utf-8", "UTF-8"},
};

const Supported* FindEncoding(std::string_view encoding) {
    for (const Supported& s : kSupported)
        if (EqualsNoCase(encoding, s.setting)) return &s;
    return nullptr;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool IsSupportedNameEncoding(std::string_view encoding) {
    return FindEncoding(encoding) != nullptr;
}

bool IsValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char b = *p;
        std::size_t length = 0;
        char32_t c = 0;
        if (b < 0x80) {
            ++p;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
        } else {
            return false;
        }
        if (std::size_t(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        // Example: E0 80 80 decodes to 0, below 0x800, and fails as overlong; ED A0 80 gives
        // 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the limit.
        if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

EntryNameDecoder::~EntryNameDecoder() {
    // Only a decoder whose open reached iconv_open successfully holds a converter to close.
    if (converter_ != iconv_t(-1)) ::iconv_close(converter_);
}

bool EntryNameDecoder::open(std::string_view encoding) {
    const Supported* found = FindEncoding(encoding);
    if (!found) return false;
    if (!found->iconvName) {
        page_ = Page::kCp437;
        return true;
    }
    converter_ = ::iconv_open("UTF-8", found->iconvName);
    if (converter_ == iconv_t(-1)) return false;
    page_ = Page::kIconv;
    return true;
}

bool EntryNameDecoder::decodeBytes(std::string_view stored, std::string& utf8) {
    utf8.clear();
    switch (page_) {
        case Page::kNone:
            return false;
        case Page::kCp437:
            utf8 = Cp437ToUtf8(stored);
            return true;
        case Page::kIconv:
            break;
    }
    ::iconv(converter_, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
    // A character of these pages takes at most 4 bytes of UTF-8 per byte.
    utf8.resize(stored.size() * 4 + 4);
    char* in = const_cast<char*>(stored.data());
    std::size_t inLeft = stored.size();
    char* out = utf8.data();
    std::size_t outLeft = utf8.size();
    if (::iconv(converter_, &in, &inLeft, &out, &outLeft) == std::size_t(-1) ||
        ::iconv(converter_, nullptr, nullptr, &out, &outLeft) == std::size_t(-1)) {
        utf8.clear();
        return false;  // EILSEQ, or EINVAL for a character cut off at the end
    }
    // Example: 3 stored bytes give a 16-byte buffer; if 6 bytes are written, outLeft is 10 and the
    // string shrinks to 6.
    utf8.resize(utf8.size() - outLeft);
    return true;
}

bool EntryNameDecoder::decode(const ZipEntry& entry, std::string& utf8) {
    // The Unicode Path field is used only when it is non-empty and well-formed; otherwise the flag
    // and host decide.
    if (!entry.unicodePath.empty() && IsValidUtf8(entry.unicodePath)) {
        utf8 = entry.unicodePath;
        return true;
    }
    if ((entry.flags & kFlagUtf8Name) || !IsCodePageHost(entry.hostSystem)) {
        utf8 = entry.name;
        return true;
    }
    return decodeBytes(entry.name, utf8);
}

}  // namespace quen
