/*
 * Loads minisign secret keys and the passwords that unlock them. LoadSecretKey reads at most 4096
 * bytes and checks the comment line. It base64-decodes the second line into the fixed 158-byte
 * layout described by the offsets below. For an scrypt-encrypted key it asks the password
 * callback, derives a keystream with ScryptParametersFor's costs and XORs it over the key id, seed
 * and public half. The seed is then checked by deriving its public key. SecretBytes and
 * SecretString wipe the file text, decoded key, password and keystream on every return, and
 * EchoOff hides typing for AskPasswordOnTerminal.
 */
#include "secret_key.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "base64.h"

namespace quen::patchmake {
namespace {

// The layout of the decoded key line.
constexpr std::size_t kKeyBytes = 158;
// The key starts with three 2-byte fields: signature algorithm at 0, key derivation at 2, checksum
// at 4. The salt and the two 8-byte little-endian limits follow.
constexpr std::size_t kSaltAt = 6, kSaltBytes = 32;
constexpr std::size_t kOpsLimitAt = 38, kMemLimitAt = 46;
// The encrypted span holds the 8-byte id, the 64-byte secret (32-byte seed, then the 32-byte
// public half) and a 32-byte checksum, ending at 54 + 104 = 158.
constexpr std::size_t kKeynumSkAt = 54, kKeynumSkBytes = 8 + 64 + 32;
constexpr std::size_t kKeyIdAt = 54, kSeedAt = 62, kPublicHalfAt = 94;
// More than minisign's own default (1 GiB) with room to spare; a key asking
// for more is damaged or not meant for this machine.
constexpr std::uint64_t kMaxScryptMemory = std::uint64_t(4) << 30;

std::uint64_t LoadLittleEndian64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    // Byte 7 is shifted in first so byte 0 lands lowest: bytes 01 00 00 00 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// Bytes that are wiped when they go away.
struct SecretBytes {
    // Holding the buffer in a struct lets each early return in LoadSecretKey wipe it through the
    // destructor.
    std::vector<unsigned char> bytes;
    ~SecretBytes() { trust::Wipe(bytes.data(), bytes.size()); }
};

struct SecretString {
    std::string text;
    ~SecretString() { trust::Wipe(text.data(), text.size()); }
};

// Turns echo off on the terminal while a password is typed.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        // When fd is not a terminal, tcgetattr fails, active_ stays false and the destructor
        // restores nothing.
        if (::tcgetattr(fd_, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards input already typed and not yet read. The old settings are
        // restored only if this call succeeded.
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

ScryptParameters ScryptParametersFor(std::uint64_t opslimit, std::uint64_t memlimit) {
    ScryptParameters parameters;
    if (opslimit < 32768) opslimit = 32768;
    parameters.r = 8;
    std::uint64_t maxN = 0;
    // Two regimes: when operations are the scarcer budget, p is 1 and N is bounded by
    // opslimit/(4r); otherwise memory bounds N and leftover operations raise p.
    if (opslimit < memlimit / 32) {
        parameters.p = 1;
        maxN = opslimit / (parameters.r * 4);
    } else {
        maxN = memlimit / (std::uint64_t(parameters.r) * 128);
    }
    // The largest power of two that is at most half of maxN, but at least 2.
    for (parameters.nLog2 = 1; parameters.nLog2 < 63; ++parameters.nLog2)
        if ((std::uint64_t(1) << parameters.nLog2) > maxN / 2) break;
    // Example: opslimit 33554432 with memlimit 1073741824 lands here, since opslimit equals
    // memlimit/32 rather than being less. maxN is 1048576 and the loop stops at nLog2 20. maxrp is
    // 8388608 / 1048576 = 8, so p is 8 / 8 = 1.
    if (!(opslimit < memlimit / 32)) {
        std::uint64_t maxrp = (opslimit / 4) / (std::uint64_t(1) << parameters.nLog2);
        // Capped so the value fits the uint32_t cast on the next line.
        if (maxrp > 0x3fffffff) maxrp = 0x3fffffff;
        parameters.p = std::uint32_t(maxrp) / parameters.r;
    }
    return parameters;
}

std::string_view SecretKeyFailureText(SecretKeyFailure failure) {
    switch (failure) {
        case SecretKeyFailure::kUnreadable:
            return "cannot be read";
        case SecretKeyFailure::kMalformed:
            return "not a minisign secret key file";
        case SecretKeyFailure::kUnknownAlgorithm:
            return "not an Ed25519 minisign key";
        case SecretKeyFailure::kUnknownKdf:
            return "encrypted with an unknown key derivation";
        case SecretKeyFailure::kUnknownChecksum:
            return "unknown checksum algorithm";
        case SecretKeyFailure::kNoPassword:
            return "encrypted, and no password was given (--sign-password-file, or a terminal)";
        case SecretKeyFailure::kTooMuchMemory:
            return "its key derivation asks for more than 4 GiB of memory";
        case SecretKeyFailure::kDerivationFailed:
            return "the key derivation failed (out of memory?)";
        case SecretKeyFailure::kWrongPassword:
            return "wrong password for that key";
        case SecretKeyFailure::kDamaged:
            return "damaged: its public half does not match its secret half";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

std::variant<SecretKey, SecretKeyFailure> LoadSecretKey(
    const std::filesystem::path& file,
    const std::function<std::optional<std::string>()>& password) {
    SecretString text;
    {
        std::ifstream in(file, std::ios::binary);
        if (!in) return SecretKeyFailure::kUnreadable;
        // Two short lines; anything much longer is not a key file.
        text.text.resize(4096);
        in.read(text.text.data(), std::streamsize(text.text.size()));
        // Hitting the end of a short file sets only eofbit and failbit, so only bad() counts as
        // unreadable; gcount gives the length actually read.
        if (in.bad()) return SecretKeyFailure::kUnreadable;
        text.text.resize(std::size_t(in.gcount()));
    }
    std::string_view rest = text.text;
    const std::size_t firstEnd = rest.find('\n');
    // The first line must end in a newline and begin with the untrusted-comment prefix.
    if (firstEnd == std::string_view::npos ||
        rest.substr(0, trust::kUntrustedCommentPrefix.size()) != trust::kUntrustedCommentPrefix)
        return SecretKeyFailure::kMalformed;
    rest.remove_prefix(firstEnd + 1);
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 158 bytes encode to (158 + 2) / 3 * 4 = 212 base64 characters with padding; the length is
    // checked before decoding.
    if (line.size() != (kKeyBytes + 2) / 3 * 4) return SecretKeyFailure::kMalformed;
    std::optional<std::vector<unsigned char>> decoded = trust::DecodeBase64(line);
    if (!decoded || decoded->size() != kKeyBytes) return SecretKeyFailure::kMalformed;
    SecretBytes key{std::move(*decoded)};
    const unsigned char* bytes = key.bytes.data();

    if (std::memcmp(bytes, "Ed", 2) != 0) return SecretKeyFailure::kUnknownAlgorithm;
    // The checksum is tested before the key derivation, so an unknown checksum is reported ahead
    // of an unknown derivation.
    if (std::memcmp(bytes + 4, "B2", 2) != 0) return SecretKeyFailure::kUnknownChecksum;
    const bool encrypted = std::memcmp(bytes + 2, "Sc", 2) == 0;
    if (!encrypted && std::memcmp(bytes + 2, "\0\0", 2) != 0) return SecretKeyFailure::kUnknownKdf;

    if (encrypted) {
        const ScryptParameters parameters = ScryptParametersFor(
            LoadLittleEndian64(bytes + kOpsLimitAt), LoadLittleEndian64(bytes + kMemLimitAt));
        // scrypt needs 128·r·N bytes. Capping nLog2 first keeps the shift and product from
        // overflowing. Example: r 8 and nLog2 22 give exactly 4 GiB and pass; nLog2 23 is refused.
        if (parameters.nLog2 >= 40 ||
            128 * std::uint64_t(parameters.r) * (std::uint64_t(1) << parameters.nLog2) >
                kMaxScryptMemory)
            return SecretKeyFailure::kTooMuchMemory;
        // Asked only after the memory check, so a refused key never prompts.
        const std::optional<std::string> given = password();
        if (!given) return SecretKeyFailure::kNoPassword;
        SecretString secret{*given};
        SecretBytes stream{std::vector<unsigned char>(kKeynumSkBytes)};
        if (!trust::Scrypt(secret.text, bytes + kSaltAt, kSaltBytes, parameters.nLog2, parameters.r,
                           parameters.p, stream.bytes.data(), stream.bytes.size()))
            return SecretKeyFailure::kDerivationFailed;
        // Decrypts the id, seed, public half and checksum in place; the checksum is not examined
        // afterwards.
        for (std::size_t i = 0; i < kKeynumSkBytes; ++i)
            key.bytes[kKeynumSkAt + i] ^= stream.bytes[i];
    }

    SecretKey secretKey;
    std::memcpy(secretKey.id.data(), bytes + kKeyIdAt, secretKey.id.size());
    std::memcpy(secretKey.seed.data(), bytes + kSeedAt, secretKey.seed.size());
    std::memcpy(secretKey.publicKey.data(), bytes + kPublicHalfAt, secretKey.publicKey.size());
    const std::optional<trust::Ed25519PublicKey> derived =
        trust::Ed25519PublicKeyOf(secretKey.seed);
    // A wrong password garbles both the seed and the stored public half, so the derived key no
    // longer matches.
    if (!derived || *derived != secretKey.publicKey)
        return encrypted ? SecretKeyFailure::kWrongPassword : SecretKeyFailure::kDamaged;
    return secretKey;
}

std::optional<std::string> ReadPasswordFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    // An empty file leaves line empty and sets only failbit, so the result is an empty password,
    // not nullopt.
    std::getline(in, line);
    if (in.bad()) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> AskPasswordOnTerminal() {
    // /dev/tty reaches the controlling terminal even when standard input and output are
    // redirected; O_NOCTTY keeps it from becoming the controlling terminal.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> password;
    {
        static const char kPrompt[] = "Password: ";
        if (::write(fd, kPrompt, sizeof kPrompt - 1) < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // Scoped to the inner block so echo is back on before the newline is written and fd
        // closed.
        EchoOff quiet(fd);
        SecretString typed;
        char c = 0;
        for (;;) {
            const ssize_t got = ::read(fd, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // no whole line: no password
            if (c == '\n') {
                // The newline ends the password and is not part of it.
                password = typed.text;
                break;
            }
            typed.text += c;
        }
    }
    static const char kNewLine[] = "\n";
    // Typed characters were not echoed, so this newline moves the terminal past the prompt; a
    // failed write is ignored.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, kNewLine, 1);
    ::close(fd);
    return password;
}

}  // namespace quen::patchmake
