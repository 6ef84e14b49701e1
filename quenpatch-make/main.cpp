// quenpatch-make: makes the patch archive and the version file of a new
// version for the update server. See Usage() for the rules.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "patch_archive.h"
#include "patch_plan.h"
#include "secret_key.h"
#include "signing.h"
#include "tree_scan.h"
#include "version_word.h"

namespace {

namespace fs = std::filesystem;
using namespace quen::patchmake;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitWriteFailed = 1;  // reading a tree or writing the server's files failed
constexpr int kExitRefused = 2;      // bad arguments, a refused version word or unusable trees

const char kUsage[] =
    R"(Usage: quenpatch-make --version WORD --new DIR --old DIR [--old DIR ...] --out SERVERDIR
                      [--sign SECRET_KEY_FILE [--sign-password-file FILE]]

Makes what the update server offers for a new version of the game:
  SERVERDIR/WORD.zip         the patch archive
  SERVERDIR/QuenVerInfo.ver  the version file: WORD and CRLF (written last)

  --version WORD  the new version word. The launcher compares it with its own
                  for equality only and downloads "WORD.zip", so it must be a
                  single word of at most 12 characters, with no '/', '\', "..",
                  leading '.' or control character.
  --new DIR       the complete installation folder of the new version.
  --old DIR       the installation folder of a version that players may still
                  hold; give one for every such version (at least one).
  --out DIR       the folder the FTP account serves (created if missing).
  --sign FILE     sign both with this minisign secret key (made by
                  `minisign -G`), for launchers that have the public key in
                  [trust] public_key. Writes, in this order, WORD.zip.minisig,
                  QuenVerInfo.ver.minisig and then QuenVerInfo.ver, each
                  through a temporary file renamed into place, so a launcher
                  never sees the new version word before its signatures. The
                  trusted comments are "timestamp:<now>\tfile:<name>\thashed";
                  `minisign -Vm FILE -p KEY.pub` accepts them. Launchers refuse
                  a version file signed earlier than the one they have.
  --sign-password-file FILE
                  the password of an encrypted secret key: the first line of
                  FILE. Without it the password is asked on the terminal.
  --help          this text.

What goes into the patch: a launcher extracts the same archive over whatever
version it holds, so the patch is the union, over all the older trees, of what
is new or changed since each of them. A file of the new tree goes in when any
older tree lacks it or holds different bytes or different permission bits; a
folder goes in when any older tree lacks it. Comparing with the oldest tree
alone is not enough: a file changed in a middle version and changed back
since would be left out, and the players of that middle version would keep
the wrong bytes. QuenVerInfo.ver is never put in the patch: the launcher
replaces it itself after the extraction.

A patch can only add and overwrite. What an older tree has and the new one
lacks is listed as a warning and stays on those players' machines. A folder
in place of a file (or the other way round) cannot be patched and is refused,
and so is a name that the launcher would extract elsewhere (it takes '\' as a
folder separator too, and drops a leading drive such as "C:").

Entries are deflated, or stored when deflating does not make them smaller;
their times are the files' modification times as MS-DOS local times; they are
marked as made on Unix with the files' permission bits (and the MS-DOS
read-only and folder bits), which the launcher applies on extraction: so an
executable file stays executable, which an MS-DOS entry, carrying a read-only
bit only, could not say.
Symbolic links are never followed out of a tree: a link to a file inside the
tree is taken as that file; any other link is refused.

Exit status: 0 written; 1 a file could not be read or written (nothing half
written is left in SERVERDIR); 2 refused: bad arguments, a version word the
launcher would refuse or that an older tree's QuenVerInfo.ver already holds
(its players would never update), trees that cannot be patched, or a secret
key that cannot be used (wrong password, not a minisign key).
)";

struct Options {
    std::string version;
    fs::path newTree;
    std::vector<fs::path> oldTrees;
    fs::path out;
    fs::path signKey;           // empty: unsigned
    fs::path signPasswordFile;  // empty: ask on the terminal
};

int Refuse(const std::string& why) {
    std::fprintf(stderr, "quenpatch-make: %s\n", why.c_str());
    return kExitRefused;
}

// Parses the arguments; returns an exit code when the program must stop.
std::optional<int> Parse(int argc, char** argv, Options& options) {
    bool haveVersion = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (i + 1 >= argc) return Refuse("missing value after " + arg + " (see --help)");
        const char* value = argv[++i];
        if (arg == "--version") {
            options.version = value;
            haveVersion = true;
        } else if (arg == "--new") {
            if (!options.newTree.empty()) return Refuse("--new given twice");
            options.newTree = value;
        } else if (arg == "--old") {
            options.oldTrees.emplace_back(value);
        } else if (arg == "--out") {
            if (!options.out.empty()) return Refuse("--out given twice");
            options.out = value;
        } else if (arg == "--sign") {
            if (!options.signKey.empty()) return Refuse("--sign given twice");
            options.signKey = value;
        } else if (arg == "--sign-password-file") {
            if (!options.signPasswordFile.empty())
                return Refuse("--sign-password-file given twice");
            options.signPasswordFile = value;
        } else {
            return Refuse("unknown argument " + arg + " (see --help)");
        }
    }
    if (!haveVersion || options.newTree.empty() || options.oldTrees.empty() || options.out.empty())
        return Refuse("--version, --new, at least one --old and --out are needed (see --help)");
    if (!options.signPasswordFile.empty() && options.signKey.empty())
        return Refuse("--sign-password-file needs --sign");
    return std::nullopt;
}

// Why the launcher could not use `word` as a version word, or empty.
std::string VersionWordProblem(const std::string& word) {
    if (word.size() > quen::kMaxVersionWord)
        return "longer than " + std::to_string(quen::kMaxVersionWord) +
               " bytes: the launcher refuses it";
    if (quen::ParseVersionWord(word) != word) return "not a single word";
    if (!quen::IsSafeVersionWord(word)) return "the launcher refuses it as a file name";
    return {};
}

bool Contains(const fs::path& root, const fs::path& path) {
    const std::string r = root.string(), p = path.string();
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

const char* MethodName(std::uint16_t method) { return method == 0 ? "stored" : "deflated"; }

// Loads the secret key of --sign, asking for its password if it has one.
std::optional<int> LoadSigningKey(const Options& options, std::optional<SecretKey>& key) {
    auto password = [&options]() -> std::optional<std::string> {
        if (!options.signPasswordFile.empty()) return ReadPasswordFile(options.signPasswordFile);
        return AskPasswordOnTerminal();
    };
    auto loaded = LoadSecretKey(options.signKey, password);
    if (const auto* failure = std::get_if<SecretKeyFailure>(&loaded)) {
        std::fprintf(stderr, "quenpatch-make: %s: %s\n", options.signKey.c_str(),
                     std::string(SecretKeyFailureText(*failure)).c_str());
        return *failure == SecretKeyFailure::kUnreadable ? kExitWriteFailed : kExitRefused;
    }
    key = std::get<SecretKey>(loaded);
    return std::nullopt;
}

// Launchers refuse a version file signed earlier than the one they hold: a
// signature already on the server with a later time means a clock that is
// wrong here or was wrong there.
void WarnIfSignedLater(const fs::path& versionFile, std::uint64_t now) {
    fs::path signatureFile = versionFile;
    signatureFile += quen::trust::kSignatureSuffix;
    std::ifstream in(signatureFile, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto parsed = quen::trust::ParseSignatureFile(bytes);
    const auto* previous = std::get_if<quen::trust::SignatureFile>(&parsed);
    if (!previous) return;
    const auto then = quen::trust::CommentTimestamp(previous->trustedComment);
    if (then && *then > now)
        std::fprintf(stderr,
                     "warning: %s was signed at %llu, later than now (%llu): launchers that "
                     "installed that version will refuse this one, signed earlier\n",
                     signatureFile.c_str(), static_cast<unsigned long long>(*then),
                     static_cast<unsigned long long>(now));
}

// Writes the signature of `file` (or of `bytes`) to `<file>.minisig`.
bool WriteSignature(const SecretKey& key, const fs::path& file, const std::string* bytes,
                    std::uint64_t timestamp, std::string& error) {
    const std::string name = file.filename().string();
    const std::optional<quen::trust::SignatureFile> signature =
        bytes ? SignBytes(key, *bytes, name, timestamp) : SignFile(key, file, name, timestamp);
    if (!signature) {
        error = file.string() + ": cannot sign";
        return false;
    }
    fs::path signatureFile = file;
    signatureFile += quen::trust::kSignatureSuffix;
    return WriteFileInPlace(signatureFile, SignatureText(key, *signature), error);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (std::optional<int> stop = Parse(argc, argv, options)) return *stop;

    if (const std::string problem = VersionWordProblem(options.version); !problem.empty())
        return Refuse("version word \"" + options.version + "\" refused: " + problem);

    // The key first: a wrong password must not leave a new archive behind.
    std::optional<SecretKey> signingKey;
    if (!options.signKey.empty())
        if (std::optional<int> stop = LoadSigningKey(options, signingKey)) return *stop;

    const ScannedTree newTree = ScanTree(options.newTree);
    std::vector<ScannedTree> oldTrees;
    for (const fs::path& path : options.oldTrees) oldTrees.push_back(ScanTree(path));

    bool refused = false;
    auto reportErrors = [&refused](const ScannedTree& tree) {
        for (const std::string& error : tree.errors) {
            std::fprintf(stderr, "quenpatch-make: %s: %s\n", tree.root.c_str(), error.c_str());
            refused = true;
        }
    };
    reportErrors(newTree);
    for (const ScannedTree& old : oldTrees) reportErrors(old);
    if (refused) return kExitRefused;

    std::error_code ignored;
    fs::create_directories(options.out, ignored);
    const fs::path out = fs::canonical(options.out, ignored);
    if (out.empty() || !fs::is_directory(out))
        return Refuse(options.out.string() + ": not a folder");
    if (Contains(newTree.root, out)) return Refuse("--out lies inside the new tree");
    for (const ScannedTree& old : oldTrees) {
        if (Contains(old.root, out)) return Refuse("--out lies inside " + old.root.string());
        // Players of that version would find nothing to do.
        if (auto word = quen::ReadVersionWord(old.root / kVersionFileName);
            word && *word == options.version)
            return Refuse(old.root.string() + " already holds version word \"" + options.version +
                          "\": its players would never receive this patch");
    }

    const PatchPlan plan = PlanPatch(newTree, oldTrees);
    for (const std::string& error : plan.errors)
        std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
    if (!plan.errors.empty()) return kExitWriteFailed;
    for (const std::string& conflict : plan.conflicts)
        std::fprintf(stderr, "quenpatch-make: cannot patch %s\n", conflict.c_str());
    if (!plan.conflicts.empty()) return kExitRefused;

    if (auto word = quen::ReadVersionWord(newTree.root / kVersionFileName);
        word && *word != options.version)
        std::fprintf(stderr, "warning: %s holds version word \"%s\", not \"%s\"\n",
                     (newTree.root / kVersionFileName).c_str(), word->c_str(),
                     options.version.c_str());
    for (const std::string& deleted : plan.deleted)
        std::fprintf(stderr, "warning: deleted in the new version, but a patch cannot delete: %s\n",
                     deleted.c_str());

    const fs::path archive = out / (options.version + ".zip");
    std::vector<ArchivedEntry> written;
    std::string error;
    if (!WritePatchArchive(archive, plan.entries, written, error)) {
        std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
        return kExitWriteFailed;
    }
    const fs::path versionFile = out / kVersionFileName;
    if (signingKey) {
        // Archive signature, then version signature, then the version file
        // itself: a launcher that sees the new word finds both signatures.
        const std::uint64_t now = std::uint64_t(std::time(nullptr));
        WarnIfSignedLater(versionFile, now);
        const std::string versionBytes = VersionFileBytes(options.version);
        if (!WriteSignature(*signingKey, archive, nullptr, now, error) ||
            !WriteSignature(*signingKey, versionFile, &versionBytes, now, error)) {
            std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
            return kExitWriteFailed;
        }
    }
    if (!WriteVersionFile(versionFile, options.version, error)) {
        std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
        return kExitWriteFailed;
    }

    std::printf("patch %s over %zu older version%s:\n", options.version.c_str(), oldTrees.size(),
                oldTrees.size() == 1 ? "" : "s");
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        const ArchivedEntry& entry = written[i];
        const char* change = plan.entries[i].change == Change::kNew ? "added  " : "changed";
        if (plan.entries[i].item.kind == ItemKind::kFolder) {
            std::printf("  %s  %s\n", change, entry.name.c_str());
            continue;
        }
        total += entry.size;
        std::printf("  %s  %s  %llu bytes, %s to %llu\n", change, entry.name.c_str(),
                    static_cast<unsigned long long>(entry.size), MethodName(entry.method),
                    static_cast<unsigned long long>(entry.compressedSize));
    }
    if (written.empty()) std::printf("  (nothing: every older tree already equals the new one)\n");
    std::printf("%zu entries, %llu bytes of files\n", written.size(),
                static_cast<unsigned long long>(total));
    std::printf("wrote %s (%llu bytes)\n", archive.c_str(),
                static_cast<unsigned long long>(fs::file_size(archive, ignored)));
    if (signingKey)
        for (const fs::path& file : {archive, versionFile})
            std::printf("wrote %s%s (signed with %s)\n", file.c_str(),
                        quen::trust::kSignatureSuffix, options.signKey.c_str());
    std::printf("wrote %s (%s)\n", versionFile.c_str(), options.version.c_str());
    return kExitOk;
}
