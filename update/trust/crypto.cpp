/*
 * Wraps libcrypto for hashing, Ed25519 signing and checking, scrypt and wiping, plus a read-only
 * mapping of a whole file. Every OpenSSL object is held in an Owned pointer whose Closer frees it,
 * and each descriptor is held in an Fd, so the many early returns leak nothing. Every function
 * reports failure as false or nullopt, never as partial output. The hash and Ed25519 calls pass a
 * one-byte static buffer when the input is empty, so OpenSSL is never handed a null pointer.
 */
#include "crypto.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace quen::trust {
namespace {

// One overload per OpenSSL type, so a single deleter serves every Owned alias.
struct Closer {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Closer>;

// Owns a descriptor and closes it when the scope ends. A negative value, which is what a failed
// open returns, is held but never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<Blake2b512> HashFile(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1)
        return std::nullopt;
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried. Any other read error abandons the hash
        // instead of returning the digest of a truncated file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), std::size_t(got)) != 1)
            return std::nullopt;
    }
    Blake2b512 hash{};
    unsigned size = 0;
    // The length check makes sure all 64 bytes of the array were written by the digest.
    if (EVP_DigestFinal_ex(context.get(), hash.data(), &size) != 1 || size != hash.size())
        return std::nullopt;
    return hash;
}

std::optional<Blake2b512> HashBytes(const unsigned char* bytes, std::size_t size) {
    Blake2b512 hash{};
    unsigned length = 0;
    // EVP_Digest is given this byte's address when size is zero; a null bytes pointer with size
    // zero still yields the hash of empty input.
    static const unsigned char kNothing = 0;
    if (EVP_Digest(size ? bytes : &kNothing, size, hash.data(), &length, EVP_blake2b512(),
                   nullptr) != 1 ||
        length != hash.size())
        return std::nullopt;
    return hash;
}

bool Ed25519Verify(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                   const unsigned char* message, std::size_t size) {
    // A raw 32-byte key is wrapped as an Ed25519 key object. A construction failure and a bad
    // signature both return false.
    Owned<EVP_PKEY> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!pkey || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // An empty file has no data pointer; Ed25519 still signs its zero bytes.
    static const unsigned char kNothing = 0;
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            size ? message : &kNothing, size) == 1;
}

std::optional<Ed25519Signature> Ed25519Sign(const Ed25519Seed& seed, const unsigned char* message,
                                            std::size_t size) {
    Owned<EVP_PKEY> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!pkey || !context) return std::nullopt;
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return std::nullopt;
    static const unsigned char kNothing = 0;
    Ed25519Signature signature{};
    // length starts at the buffer's capacity; OpenSSL replaces it with the bytes it actually
    // wrote, which must be exactly 64.
    std::size_t length = signature.size();
    if (EVP_DigestSign(context.get(), signature.data(), &length, size ? message : &kNothing,
                       size) != 1 ||
        length != signature.size())
        return std::nullopt;
    return signature;
}

// The public key is derived from the 32-byte seed by loading the seed as a private key and reading
// back its public half.
std::optional<Ed25519PublicKey> Ed25519PublicKeyOf(const Ed25519Seed& seed) {
    Owned<EVP_PKEY> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!pkey) return std::nullopt;
    Ed25519PublicKey key{};
    std::size_t length = key.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &length) != 1 || length != key.size())
        return std::nullopt;
    return key;
}

bool Scrypt(std::string_view password, const unsigned char* salt, std::size_t saltSize,
            unsigned nLog2, std::uint32_t r, std::uint32_t p, unsigned char* out,
            std::size_t outSize) {
    // This keeps 1 << nLog2 inside 64 bits.
    if (nLog2 >= 63) return false;
    Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    if (!kdf) return false;
    Owned<EVP_KDF_CTX> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context) return false;
    std::uint64_t n = std::uint64_t(1) << nLog2;
    // OpenSSL refuses more than 32 MiB unless told; what the key asks for is
    // what scrypt needs: 128 r bytes for each of N + p blocks, and a little.
    std::uint64_t memory = 128 * std::uint64_t(r) * (n + p + 2) + (1 << 20);
    // The parameters point at the local n, r, p and memory, which stay alive until EVP_KDF_derive
    // returns. For N = 2^20, r = 8 and p = 1, the memory limit comes to 1024 × 1048579 + 1048576 =
    // 1074793472 bytes.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(password.data()), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt),
                                          saltSize),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &memory),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(context.get(), out, outSize, params) == 1;
}

void Wipe(void* bytes, std::size_t size) { OPENSSL_cleanse(bytes, size); }

MappedFile::MappedFile(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // Only a regular file is mapped; a missing file, a directory or a failed fstat leaves ok()
    // false.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    size_ = std::size_t(info.st_size);
    // An empty file counts as read, with a null data(), because a zero-length mmap would fail.
    if (size_ == 0) {
        ok_ = true;
        return;
    }
    // The mapping stays valid after Fd closes the descriptor at the end of the constructor.
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return;
    data_ = static_cast<const unsigned char*>(map);
    ok_ = true;
}

MappedFile::~MappedFile() {
    // A null data_, left by a failed open or an empty file, means there is nothing to unmap.
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace quen::trust
