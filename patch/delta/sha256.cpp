/*
 * Computes SHA-256 through OpenSSL's EVP interface, keeping the EVP context inside Sha256's
 * Context so callers need no OpenSSL header. A Sha256 is fed with update and closed with finish;
 * ok_ latches false on the first library failure, after which every later step does nothing, so
 * callers check ok() after finish. The free functions convert digests to and from hex and stream a
 * whole file through one hasher.
 */
#include "sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "unique_fd.h"

namespace quen::delta {

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->md = EVP_MD_CTX_new();
    // If allocation or initialisation fails, ok_ stays false and update and finish never touch the
    // context.
    ok_ = context_->md && EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // Empty pieces skip the library call; once an update fails, ok_ stays false for good.
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_->md, data, size) == 1;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    // On failure the array still comes back, so only ok() tells a real digest from a worthless
    // one.
    if (ok_)
        ok_ = EVP_DigestFinal_ex(context_->md, digest.data(), &length) == 1 &&
              length == digest.size();
    return digest;
}

Sha256Digest Sha256Of(const void* data, std::size_t size) {
    Sha256 sha;
    sha.update(data, size);
    return sha.finish();
}

std::string ToHex(const Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

std::optional<Sha256Digest> Sha256FromHex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Sha256Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Each pair of digits becomes one byte, high digit first: "a3" gives 0xa3.
        digest[i] = std::uint8_t(high << 4 | low);
    }
    return digest;
}

std::optional<FileDigest> DigestFile(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::vector<unsigned char> buffer(1 << 20);
    Sha256 sha;
    FileDigest result;
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; any other error gives nothing, and a
        // zero-byte read marks the end of the file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        sha.update(buffer.data(), std::size_t(got));
        result.size += std::uint64_t(got);
    }
    result.sha256 = sha.finish();
    // The result is returned only when every update and the final step succeeded.
    if (!sha.ok()) return std::nullopt;
    return result;
}

}  // namespace quen::delta
