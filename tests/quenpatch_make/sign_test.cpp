// quenpatch-make --sign with minisign's own secret keys: what it writes
// passes `minisign -V`, encrypted keys open with the right password only,
// and a key that cannot be used leaves nothing behind.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <variant>

#include "minisign_format.h"
#include "minisign_tool.h"
#include "secret_key.h"
#include "tree_fixtures.h"
#include "zip_fixtures.h"

namespace quen {
namespace {

using testing::MinisignKey;
using testing::ProcessResult;
using testing::ReadBytes;
using testing::RunProcess;
using testing::WriteTreeFile;
namespace fs = std::filesystem;

// Encrypts the unencrypted minisign key `plain` as `minisign -G` would with
// a password, but with cheap scrypt limits (opslimit 2^20, memlimit 16 MiB:
// N = 2^14, r = 8, p = 2, worked out by hand from libsodium's documented
// derivation). Python's hashlib brings scrypt and the BLAKE2b-256 checksum.
const char kEncryptKey[] = R"(
import base64, hashlib, os, sys
plain, out, password = sys.argv[1:4]
key = bytearray(base64.b64decode(open(plain).read().split('\n')[1]))
assert key[2:4] == b'\0\0'
keynum_sk = bytes(key[54:126])
checksum = hashlib.blake2b(bytes(key[0:2]) + keynum_sk, digest_size=32).digest()
salt = os.urandom(32)
stream = hashlib.scrypt(password.encode(), salt=salt, n=1 << 14, r=8, p=2,
                        maxmem=64 << 20, dklen=104)
sealed = bytes(a ^ b for a, b in zip(keynum_sk + checksum, stream))
ops, mem = 1 << 20, 16 << 20
body = b'EdScB2' + salt + ops.to_bytes(8, 'little') + mem.to_bytes(8, 'little') + sealed
open(out, 'w').write('untrusted comment: minisign encrypted secret key\n' +
                     base64.b64encode(body).decode() + '\n')
)";

class SignedPublishing : public ::testing::Test {
protected:
    void SetUp() override {
        WriteTreeFile(dir_ / "1.0.1", "game.txt", "old\n");
        WriteTreeFile(dir_ / "1.0.1", "QuenVerInfo.ver", "1.0.1\r\n");
        WriteTreeFile(dir_ / "1.0.2", "game.txt", "new\n");
        key_ = testing::MakeMinisignKey(dir_.path(), "operator");
        ASSERT_FALSE(key_.publicLine.empty());
    }
    ProcessResult Make(const std::vector<std::string>& sign) const {
        std::vector<std::string> argv{QUEN_PATCH_MAKE,
                                      "--version",
                                      "1.0.2",
                                      "--new",
                                      (dir_ / "1.0.2").string(),
                                      "--old",
                                      (dir_ / "1.0.1").string(),
                                      "--out",
                                      server().string()};
        argv.insert(argv.end(), sign.begin(), sign.end());
        return RunProcess(argv, dir_.path(), dir_.path());
    }
    fs::path server() const { return dir_ / "server"; }
    std::vector<std::string> ServerFiles() const {
        std::vector<std::string> names;
        if (fs::exists(server()))
            for (const auto& entry : fs::directory_iterator(server()))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void ExpectMinisignAccepts(const MinisignKey& key) const {
        EXPECT_EQ(ServerFiles(),
                  (std::vector<std::string>{"1.0.2.zip", "1.0.2.zip.minisig", "QuenVerInfo.ver",
                                            "QuenVerInfo.ver.minisig"}));
        EXPECT_TRUE(testing::MinisignVerifies(key, server() / "1.0.2.zip"));
        EXPECT_TRUE(testing::MinisignVerifies(key, server() / "QuenVerInfo.ver"));
    }
    void WritePassword(const std::string& password) const {
        testing::WriteFile(dir_ / "password", password + "\n");
    }

    testing::ScratchDir dir_;
    MinisignKey key_;
};

TEST_F(SignedPublishing, UnencryptedKeySignsWhatMinisignAccepts) {
    const std::uint64_t before = std::uint64_t(std::time(nullptr));
    const ProcessResult made = Make({"--sign", key_.secretFile.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ExpectMinisignAccepts(key_);
    // The trusted comments are minisign's own, naming each file as served.
    for (const char* name : {"1.0.2.zip", "QuenVerInfo.ver"}) {
        auto parsed =
            trust::ParseSignatureFile(ReadBytes(server() / (std::string(name) + ".minisig")));
        ASSERT_TRUE(std::holds_alternative<trust::SignatureFile>(parsed));
        const std::string& comment = std::get<trust::SignatureFile>(parsed).trustedComment;
        const auto timestamp = trust::CommentTimestamp(comment);
        ASSERT_TRUE(timestamp) << comment;
        EXPECT_GE(*timestamp, before);
        EXPECT_LE(*timestamp, std::uint64_t(std::time(nullptr)));
        EXPECT_EQ(comment,
                  "timestamp:" + std::to_string(*timestamp) + "\tfile:" + name + "\thashed");
    }
}

TEST_F(SignedPublishing, WarnsWhenTheServerHoldsASignatureFromTheFuture) {
    // What a server signed on a machine whose clock ran ahead holds.
    trust::SignatureFile ahead;
    ahead.trustedComment = "timestamp:99999999999\tfile:QuenVerInfo.ver\thashed";
    fs::create_directories(server());
    testing::WriteFile(server() / "QuenVerInfo.ver.minisig",
                       trust::FormatSignatureFile("x", ahead));
    const ProcessResult made = Make({"--sign", key_.secretFile.string()});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.err.find("signed at 99999999999, later than now"), std::string::npos)
        << made.err;
    ExpectMinisignAccepts(key_);
}

TEST_F(SignedPublishing, CheaplyEncryptedKeyOpensWithItsPasswordOnly) {
    const fs::path sealed = dir_ / "sealed.sec";
    ASSERT_EQ(testing::RunPython(kEncryptKey,
                                 {key_.secretFile.string(), sealed.string(), "correct horse"}),
              0);
    // minisign itself opens it, checksum and all: the key is as it makes them.
    const fs::path probe = dir_ / "probe.txt";
    testing::WriteFile(probe, "probe\n");
    ASSERT_EQ(testing::RunShell("printf 'correct horse\\n' | minisign -S -s " +
                                testing::ShellQuote(sealed.string()) + " -m " +
                                testing::ShellQuote(probe.string()) + " >/dev/null 2>&1"),
              0);

    WritePassword("wrong horse");
    const ProcessResult refused =
        Make({"--sign", sealed.string(), "--sign-password-file", (dir_ / "password").string()});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("wrong password"), std::string::npos) << refused.err;
    EXPECT_EQ(ServerFiles(), std::vector<std::string>{});

    WritePassword("correct horse");
    const ProcessResult made =
        Make({"--sign", sealed.string(), "--sign-password-file", (dir_ / "password").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ExpectMinisignAccepts(key_);
}

// minisign's real encrypted keys ask scrypt for 1 GiB (N = 2^20), once to
// make the key and once to open it: a few seconds each, the price of testing
// the key an operator actually has.
TEST_F(SignedPublishing, KeyEncryptedByMinisignOpensWithAPasswordFile) {
    MinisignKey sealed{dir_ / "sealed.pub", dir_ / "sealed.sec", {}};
    ASSERT_EQ(
        testing::RunShell("printf 'pass phrase\\npass phrase\\n' | minisign -G -p " +
                          testing::ShellQuote(sealed.publicFile.string()) + " -s " +
                          testing::ShellQuote(sealed.secretFile.string()) + " >/dev/null 2>&1"),
        0);
    WritePassword("pass phrase");
    const ProcessResult made = Make({"--sign", sealed.secretFile.string(), "--sign-password-file",
                                     (dir_ / "password").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ExpectMinisignAccepts(sealed);
}

TEST_F(SignedPublishing, UnusableKeysAreRefusedBeforeAnythingIsWritten) {
    // No terminal to ask on (a session of its own) and no password file.
    const fs::path sealed = dir_ / "sealed.sec";
    ASSERT_EQ(testing::RunPython(kEncryptKey, {key_.secretFile.string(), sealed.string(), "pw"}),
              0);
    const std::string command = "setsid -w " + std::string(QUEN_PATCH_MAKE) + " --version 1.0.2" +
                                " --new " + (dir_ / "1.0.2").string() + " --old " +
                                (dir_ / "1.0.1").string() + " --out " + server().string() +
                                " --sign " + sealed.string() + " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(testing::RunShell(command), 2);
    // The public key is not a secret key.
    EXPECT_EQ(Make({"--sign", key_.publicFile.string()}).exitCode, 2);
    EXPECT_EQ(Make({"--sign", (dir_ / "absent.sec").string()}).exitCode, 1);
    EXPECT_EQ(Make({"--sign-password-file", (dir_ / "password").string()}).exitCode, 2);
    EXPECT_EQ(ServerFiles(), std::vector<std::string>{});
}

struct Limits {
    std::uint64_t opslimit, memlimit;
    unsigned nLog2;
    std::uint32_t r, p;
};

TEST(ScryptParameters, AsLibsodiumDerivesThem) {
    const Limits table[] = {
        {33554432, 1073741824, 20, 8, 1},  // minisign's keys (libsodium's "sensitive")
        {524288, 16777216, 14, 8, 1},      // libsodium's "interactive"
        {1u << 20, 16u << 20, 14, 8, 2},   // more operations than memory: p grows
        {1, 1u << 30, 10, 8, 1},           // operations raised to the minimum, 32768
    };
    for (const Limits& row : table) {
        const patchmake::ScryptParameters got =
            patchmake::ScryptParametersFor(row.opslimit, row.memlimit);
        EXPECT_EQ(got.nLog2, row.nLog2) << row.opslimit << " " << row.memlimit;
        EXPECT_EQ(got.r, row.r) << row.opslimit << " " << row.memlimit;
        EXPECT_EQ(got.p, row.p) << row.opslimit << " " << row.memlimit;
    }
}

}  // namespace
}  // namespace quen
