#pragma once

#include <cstddef>
#include <cstdint>

#if QUEN_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace quen {

// CRC-32 of ZIP entries (the polynomial of zlib's crc32): `crc` is the value
// of the data before, 0 for none. Every byte of an archive passes through it,
// so it uses libdeflate's carry-less multiplication where the build has it,
// several times faster than zlib's tables.
inline std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
#if QUEN_HAVE_LIBDEFLATE
    return libdeflate_crc32(crc, data, size);
#else
    return std::uint32_t(crc32_z(crc, data, size));
#endif
}

}  // namespace quen
