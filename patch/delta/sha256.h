#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quen::delta {

using Sha256Digest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string ToHex(const Sha256Digest& digest);
// Exactly 64 hexadecimal digits (either case), or nothing.
std::optional<Sha256Digest> Sha256FromHex(std::string_view text);

// SHA-256 over data given in pieces, from OpenSSL's libcrypto.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once the library failed; the digest is then worthless.
    bool ok() const { return ok_; }
    void update(const void* data, std::size_t size);
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool ok_ = false;
};

Sha256Digest Sha256Of(const void* data, std::size_t size);

// SHA-256 and size of the file at `path`, or nothing when it cannot be read.
struct FileDigest {
    std::uint64_t size = 0;
    Sha256Digest sha256{};
};
std::optional<FileDigest> DigestFile(const char* path);

}  // namespace quen::delta
