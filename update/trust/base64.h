#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quen::trust {

// Standard base64 (RFC 4648, with '=' padding), as minisign writes its keys
// and signatures. Decoding is strict: only the alphabet, a length that is a
// multiple of four, padding only at the end and unused bits zero, so that
// one text decodes to one byte string and no other text decodes to it.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text);

std::string EncodeBase64(const unsigned char* bytes, std::size_t size);

}  // namespace quen::trust
