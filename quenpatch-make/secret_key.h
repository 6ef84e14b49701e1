#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crypto.h"
#include "minisign_format.h"

namespace quen::patchmake {

// scrypt's cost parameters as libsodium's crypto_pwhash_scryptsalsa208sha256
// derives them from the opslimit and memlimit that a minisign secret key
// stores.
struct ScryptParameters {
    unsigned nLog2 = 0;
    std::uint32_t r = 0;
    std::uint32_t p = 0;
};
ScryptParameters ScryptParametersFor(std::uint64_t opslimit, std::uint64_t memlimit);

// A minisign secret key, decrypted. Wiped when it goes away.
struct SecretKey {
    trust::KeyId id{};
    trust::Ed25519Seed seed{};
    trust::Ed25519PublicKey publicKey{};

    SecretKey() = default;
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey() { trust::Wipe(seed.data(), seed.size()); }
};

enum class SecretKeyFailure {
    kUnreadable,        // the file cannot be read
    kMalformed,         // not a comment line and one line of 158 bytes of base64
    kUnknownAlgorithm,  // signature algorithm not "Ed"
    kUnknownKdf,        // key derivation neither "Sc" (scrypt) nor none
    kUnknownChecksum,   // checksum algorithm not "B2"
    kNoPassword,        // encrypted, and no password could be had
    kTooMuchMemory,     // the key asks scrypt for more memory than we give
    kDerivationFailed,  // scrypt failed
    kWrongPassword,     // decrypted, the key does not hold together
    kDamaged,           // unencrypted, and the key does not hold together
};

std::string_view SecretKeyFailureText(SecretKeyFailure failure);

// Reads the secret key file that `minisign -G` writes, encrypted with a
// password (scrypt, then XOR) or not (`minisign -G -W`). `password` is asked
// only for an encrypted key.
//
// minisign checks a decrypted key with a BLAKE2b-256 checksum, which OpenSSL
// 3.0 cannot compute (its BLAKE2b has a fixed 64-byte output, its keyed
// variant needs a key). The key is checked instead by deriving the public
// half from the seed and comparing it with the public half the key stores:
// a wrong password garbles both, so they differ.
std::variant<SecretKey, SecretKeyFailure> LoadSecretKey(
    const std::filesystem::path& file, const std::function<std::optional<std::string>()>& password);

// The first line of `file` (without its line end).
std::optional<std::string> ReadPasswordFile(const std::filesystem::path& file);

// Asks for the password on the controlling terminal, without echo.
std::optional<std::string> AskPasswordOnTerminal();

}  // namespace quen::patchmake
