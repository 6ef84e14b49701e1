#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "minisign_format.h"

namespace quen::trust {

// The few primitives minisign's format needs, all from OpenSSL 3 (libcrypto).

using Blake2b512 = std::array<unsigned char, 64>;
using Ed25519Seed = std::array<unsigned char, 32>;

// BLAKE2b-512 (unkeyed) of the file at `path`, read in chunks.
std::optional<Blake2b512> HashFile(const std::filesystem::path& path);

// BLAKE2b-512 of bytes in memory.
std::optional<Blake2b512> HashBytes(const unsigned char* bytes, std::size_t size);

// Ed25519 over `message` (pure Ed25519, no prehash of its own).
bool Ed25519Verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                   const unsigned char* message, std::size_t size);
std::optional<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, const unsigned char* message,
                                            std::size_t size);
std::optional<Ed25519PublicKey> Ed25519PublicKeyOf(const Ed25519Seed& seed);

// scrypt (RFC 7914) with N = 2^nLog2.
bool Scrypt(std::string_view password, const unsigned char* salt, std::size_t saltSize,
            unsigned nLog2, std::uint32_t r, std::uint32_t p, unsigned char* out,
            std::size_t outSize);

// Overwrites secrets before their memory is given back.
void Wipe(void* bytes, std::size_t size);

// A file mapped read-only, for the legacy algorithm that signs the whole file
// at once.
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return ok_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool ok_ = false;
};

}  // namespace quen::trust
