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

#include "delta_offer.h"
#include "delta_plan.h"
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

// Printed unchanged by --help. Its text states the rules that Parse, main and the helpers below
// enforce, so the text and the checks have to change together.
const char kUsage[] =
    R"(Usage: quenpatch-make --version WORD --new DIR --old DIR [--old DIR ...] --out SERVERDIR
                      [--delta] [--sign SECRET_KEY_FILE [--sign-password-file FILE]]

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
  --old WORD=DIR  the same, naming that version's word (needed by --delta when
                  DIR has no QuenVerInfo.ver). A DIR whose name holds '=' is
                  written with a '/' before the '=', e.g. ./a=b.
  --delta         also write, for every --old version, the delta archive
                  OLD_to_WORD.qdelta: each changed file as a zstd delta against
                  that version's file (whole when the delta is not smaller),
                  new files whole, every file with its old and new SHA-256.
                  The version file then lists them after its first line:
                  "delta OLD OLD_to_WORD.qdelta SIZE SHA256". Launchers that
                  know deltas fetch the one from their version instead of
                  WORD.zip; older launchers read the first line only.
  --out DIR       the folder the FTP account serves (created if missing).
  --sign FILE     sign both with this minisign secret key (made by
                  `minisign -G`), for launchers that have the public key in
                  [trust] public_key. Writes, in this order, WORD.zip.minisig,
                  each delta's .minisig, QuenVerInfo.ver.minisig (over the
                  whole file, delta lines included) and then QuenVerInfo.ver, each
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

// Filled by Parse. oldTrees and oldWords grow together, one element each per --old, so index i of
// one belongs to index i of the other; DeltaWords relies on this.
struct Options {
    std::string version;
    fs::path newTree;
    std::vector<fs::path> oldTrees;
    std::vector<std::string> oldWords;  // "" where --old gave no word
    bool delta = false;
    fs::path out;
    fs::path signKey;           // empty: unsigned
    fs::path signPasswordFile;  // empty: ask on the terminal
};

// Prints the reason on stderr and returns kExitRefused, so callers can stop with a single `return
// Refuse(...)`.
int Refuse(const std::string& why) {
    std::fprintf(stderr, "quenpatch-make: %s\n", why.c_str());
    return kExitRefused;
}

// Parses the arguments; returns an exit code when the program must stop.
std::optional<int> Parse(int argc, char** argv, Options& options) {
    // Tracked apart from the value because --version may appear more than once (the last one
    // wins). An empty value still counts as given; main checks the word itself afterwards.
    bool haveVersion = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help ends the run with exit 0 wherever it appears, even after other arguments or after
        // arguments that would be refused later.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--delta") {
            options.delta = true;
            continue;
        }
        // Every option other than --help and --delta takes the next argument as its value,
        // whatever it looks like, so `--out --delta` sets the output folder to "--delta" and does
        // not turn on deltas.
        if (i + 1 >= argc) return Refuse("missing value after " + arg + " (see --help)");
        const char* value = argv[++i];
        if (arg == "--version") {
            options.version = value;
            haveVersion = true;
        } else if (arg == "--new") {
            if (!options.newTree.empty()) return Refuse("--new given twice");
            options.newTree = value;
        } else if (arg == "--old") {
            // WORD=DIR when what stands before the first '=' could be a word.
            const std::string text = value;
            const std::size_t equals = text.find('=');
            std::string word;
            // The part before '=' becomes the word only if it passes IsSafeVersionWord. For
            // `./a=b` that part holds '/', which the usage text says no word may hold, so the
            // whole value stays the folder.
            if (equals != std::string::npos && quen::IsSafeVersionWord(text.substr(0, equals)))
                word = text.substr(0, equals);
            options.oldWords.push_back(word);
            // Only the first '=' splits: `v1=x=y` gives word "v1" and folder "x=y". Without a
            // word, the value is kept whole as the folder.
            options.oldTrees.emplace_back(word.empty() ? text : text.substr(equals + 1));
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
    // Checked after the loop, so the options may come in any order.
    if (!haveVersion || options.newTree.empty() || options.oldTrees.empty() || options.out.empty())
        return Refuse("--version, --new, at least one --old and --out are needed (see --help)");
    if (!options.signPasswordFile.empty() && options.signKey.empty())
        return Refuse("--sign-password-file needs --sign");
    return std::nullopt;
}

// Why the launcher could not use `word` as a version word, or empty.
std::string VersionWordProblem(const std::string& word) {
    // size() counts bytes, so a character of several UTF-8 bytes counts that many times against
    // kMaxVersionWord.
    if (word.size() > quen::kMaxVersionWord)
        return "longer than " + std::to_string(quen::kMaxVersionWord) +
               " bytes: the launcher refuses it";
    // The launcher compares words for equality only, so its own parsing has to give this word back
    // unchanged. Otherwise the word it reads from the version file would never equal the word
    // written there.
    if (quen::ParseVersionWord(word) != word) return "not a single word";
    if (!quen::IsSafeVersionWord(word)) return "the launcher refuses it as a file name";
    return {};
}

// Compares the string forms with '/' as the only separator. It is true when path equals root or
// continues root after a '/'. Example: root /srv/game contains /srv/game/out but not /srv/gameout.
bool Contains(const fs::path& root, const fs::path& path) {
    const std::string r = root.string(), p = path.string();
    return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// AddEntry writes only methods 0 and 8, so any value other than 0 is reported as deflated.
const char* MethodName(std::uint16_t method) { return method == 0 ? "stored" : "deflated"; }

// Loads the secret key of --sign, asking for its password if it has one.
std::optional<int> LoadSigningKey(const Options& options, std::optional<SecretKey>& key) {
    // The lambda is passed to LoadSecretKey, not called here, so the password file is read or the
    // terminal prompt appears only when LoadSecretKey calls it.
    auto password = [&options]() -> std::optional<std::string> {
        if (!options.signPasswordFile.empty()) return ReadPasswordFile(options.signPasswordFile);
        return AskPasswordOnTerminal();
    };
    auto loaded = LoadSecretKey(options.signKey, password);
    if (const auto* failure = std::get_if<SecretKeyFailure>(&loaded)) {
        std::fprintf(stderr, "quenpatch-make: %s: %s\n", options.signKey.c_str(),
                     std::string(SecretKeyFailureText(*failure)).c_str());
        // An unreadable key file counts as an I/O failure (exit 1). Every other failure, such as a
        // wrong password or a file that is not a minisign key, is a refusal (exit 2), as the usage
        // text states.
        return *failure == SecretKeyFailure::kUnreadable ? kExitWriteFailed : kExitRefused;
    }
    key = std::get<SecretKey>(loaded);
    return std::nullopt;
}

// Launchers refuse a version file signed earlier than the one they hold: a
// signature already on the server with a later time means a clock that is
// wrong here or was wrong there.
void WarnIfSignedLater(const fs::path& versionFile, std::uint64_t now) {
    // += lengthens the whole file name instead of replacing its extension, so the signature sits
    // next to the version file under the same name plus the suffix.
    fs::path signatureFile = versionFile;
    signatureFile += quen::trust::kSignatureSuffix;
    std::ifstream in(signatureFile, std::ios::binary);
    // A missing or unreadable signature file gives empty bytes. When parsing them gives anything
    // other than a SignatureFile, the check ends quietly.
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto parsed = quen::trust::ParseSignatureFile(bytes);
    const auto* previous = std::get_if<quen::trust::SignatureFile>(&parsed);
    if (!previous) return;
    const auto then = quen::trust::CommentTimestamp(previous->trustedComment);
    // Example: an earlier signature stamped 500 with now at 400 gives the warning. Equal times, or
    // a comment without a timestamp, give none.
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
    // Only the file name, not its path, goes into the signature's comment, matching the
    // `file:<name>` part described in the usage text.
    const std::string name = file.filename().string();
    const std::optional<quen::trust::SignatureFile> signature =
        bytes ? SignBytes(key, *bytes, name, timestamp) : SignFile(key, file, name, timestamp);
    if (!signature) {
        error = file.string() + ": cannot sign";
        return false;
    }
    fs::path signatureFile = file;
    signatureFile += quen::trust::kSignatureSuffix;
    // The signature also goes through a temporary file and a rename, so a half-written signature
    // is never visible under its final name.
    return WriteFileInPlace(signatureFile, SignatureText(key, *signature), error);
}

// The version word of each --old tree for --delta: the one given with
// WORD=DIR, else the tree's own QuenVerInfo.ver.
std::optional<int> DeltaWords(const Options& options, const std::vector<ScannedTree>& oldTrees,
                              std::vector<std::string>& words) {
    // Stops at the first problem. main then ends the run on the returned exit code, so a partly
    // filled `words` is never used.
    for (std::size_t i = 0; i < oldTrees.size(); ++i) {
        std::string word = options.oldWords[i];
        // A tree whose version file yields no word falls through to empty and is refused just
        // below.
        if (word.empty())
            word = quen::ReadVersionWord(oldTrees[i].root / kVersionFileName).value_or("");
        if (word.empty())
            return Refuse("--delta: " + oldTrees[i].root.string() +
                          " has no version word: give it as --old WORD=DIR");
        // The word becomes part of the delta archive's file name through DeltaArchiveName. A word
        // given as WORD=DIR already passed this check in Parse; a word read from a version file
        // has not.
        if (!quen::IsSafeVersionWord(word))
            return Refuse("--delta: version word \"" + word + "\" of " + oldTrees[i].root.string() +
                          " cannot name a file");
        // Reached only through WORD=DIR: main has already refused, before this runs, any tree
        // whose own version file holds the new word.
        if (word == options.version)
            return Refuse("--delta: " + oldTrees[i].root.string() + " is version \"" + word +
                          "\" itself");
        // Two trees with one word would produce the same archive name and two offer lines for one
        // old version.
        for (const std::string& earlier : words)
            if (earlier == word)
                return Refuse("--delta: two older trees are version \"" + word + "\"");
        words.push_back(word);
    }
    return std::nullopt;
}

// Writes the delta archive from `oldTree` (version `from`) to the new tree
// into `out`, and describes it for the version file.
bool WriteDelta(const ScannedTree& newTree, const ScannedTree& oldTree, const std::string& from,
                const std::string& to, const fs::path& out, quen::DeltaOffer& offer,
                std::string& error) {
    // Planned against this single older tree, while the patch archive covers all older trees at
    // once.
    const DeltaPlan plan = PlanDelta(newTree, oldTree);
    // Any comparison error stops this delta, because PlanDelta leaves such a file out, and the
    // delta would then lack it. Only the first error is reported.
    if (!plan.errors.empty()) {
        error = plan.errors.front();
        return false;
    }
    offer.oldWord = from;
    offer.file = quen::DeltaArchiveName(from, to);
    quen::delta::DeltaSummary summary;
    // Default DeltaOptions. The summary only feeds the line printed below.
    if (!quen::delta::WriteDeltaArchive(out / offer.file, from, to, plan.folders, plan.files,
                                        quen::delta::DeltaOptions{}, summary, error))
        return false;
    // Size and SHA-256 are read back from the written file, so the offer line describes exactly
    // the bytes the server will serve.
    const auto digest = quen::delta::DigestFile((out / offer.file).c_str());
    if (!digest) {
        error = (out / offer.file).string() + ": cannot read back";
        return false;
    }
    offer.size = digest->size;
    offer.sha256 = digest->sha256;
    std::printf("delta %s -> %s: %zu as deltas, %zu whole, %llu bytes of files\n", from.c_str(),
                to.c_str(), summary.deltaFiles, summary.wholeFiles,
                static_cast<unsigned long long>(summary.newBytes));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Parse returns a value both for refusals and for --help (exit 0), and nullopt only when the
    // run should go on.
    if (std::optional<int> stop = Parse(argc, argv, options)) return *stop;

    // Checked before any key is loaded or any tree is read, so a refused word leaves SERVERDIR
    // untouched.
    if (const std::string problem = VersionWordProblem(options.version); !problem.empty())
        return Refuse("version word \"" + options.version + "\" refused: " + problem);

    // The key first: a wrong password must not leave a new archive behind.
    std::optional<SecretKey> signingKey;
    if (!options.signKey.empty())
        if (std::optional<int> stop = LoadSigningKey(options, signingKey)) return *stop;

    // Every tree is scanned before any is judged, so one run reports the scan errors of all trees
    // together.
    const ScannedTree newTree = ScanTree(options.newTree);
    std::vector<ScannedTree> oldTrees;
    for (const fs::path& path : options.oldTrees) oldTrees.push_back(ScanTree(path));

    bool refused = false;
    // Prints each scan error with its tree's root and marks the run refused, without stopping at
    // the first error.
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
    // Errors are ignored here. If the folder could not be made, canonical fails too and leaves
    // `out` empty, which the next check refuses.
    fs::create_directories(options.out, ignored);
    // The canonical form is absolute, with no '.', '..' or links, and it is this path that all
    // output file names below are built from.
    const fs::path out = fs::canonical(options.out, ignored);
    if (out.empty() || !fs::is_directory(out))
        return Refuse(options.out.string() + ": not a folder");
    if (Contains(newTree.root, out)) return Refuse("--out lies inside the new tree");
    // Each older tree is checked both for holding the output folder and for already holding the
    // new version word.
    for (const ScannedTree& old : oldTrees) {
        if (Contains(old.root, out)) return Refuse("--out lies inside " + old.root.string());
        // Players of that version would find nothing to do.
        if (auto word = quen::ReadVersionWord(old.root / kVersionFileName);
            word && *word == options.version)
            return Refuse(old.root.string() + " already holds version word \"" + options.version +
                          "\": its players would never receive this patch");
    }

    std::vector<std::string> deltaWords;
    if (options.delta)
        if (std::optional<int> stop = DeltaWords(options, oldTrees, deltaWords)) return *stop;

    // Planning reads files, so its errors count as read failures (exit 1). Conflicts, such as a
    // folder against a file or a name the launcher would extract elsewhere, are refusals (exit 2).
    // Both stop the run before anything is written to SERVERDIR.
    const PatchPlan plan = PlanPatch(newTree, oldTrees);
    for (const std::string& error : plan.errors)
        std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
    if (!plan.errors.empty()) return kExitWriteFailed;
    for (const std::string& conflict : plan.conflicts)
        std::fprintf(stderr, "quenpatch-make: cannot patch %s\n", conflict.c_str());
    if (!plan.conflicts.empty()) return kExitRefused;

    // Only a warning: the patch never carries QuenVerInfo.ver and the launcher writes its own
    // after extraction, so a different word in the new tree does not reach players.
    if (auto word = quen::ReadVersionWord(newTree.root / kVersionFileName);
        word && *word != options.version)
        std::fprintf(stderr, "warning: %s holds version word \"%s\", not \"%s\"\n",
                     (newTree.root / kVersionFileName).c_str(), word->c_str(),
                     options.version.c_str());
    // Files an older tree has and the new one lacks stay on players' machines, because a patch can
    // only add and overwrite.
    for (const std::string& deleted : plan.deleted)
        std::fprintf(stderr, "warning: deleted in the new version, but a patch cannot delete: %s\n",
                     deleted.c_str());

    // The archive comes first. The version file, whose new word is what makes launchers update, is
    // written last.
    const fs::path archive = out / (options.version + ".zip");
    std::vector<ArchivedEntry> written;
    std::string error;
    // On success, `written` holds one element per planned entry, in plan order; the report at the
    // end pairs the two lists by index.
    if (!WritePatchArchive(archive, plan.entries, written, error)) {
        std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
        return kExitWriteFailed;
    }
    std::vector<quen::DeltaOffer> offers;
    for (std::size_t i = 0; i < deltaWords.size(); ++i) {
        quen::DeltaOffer offer;
        // A failure here leaves the complete WORD.zip in place, but the version file has not
        // changed yet, so launchers keep seeing the previous word.
        if (!WriteDelta(newTree, oldTrees[i], deltaWords[i], options.version, out, offer, error)) {
            std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
            return kExitWriteFailed;
        }
        offers.push_back(std::move(offer));
    }
    // Example: version "v2" with one offer gives "v2\r\n" followed by that offer's line from
    // DeltaOfferLine. These exact bytes are both signed and written.
    std::string versionBytes = VersionFileBytes(options.version);
    for (const quen::DeltaOffer& offer : offers) versionBytes += quen::DeltaOfferLine(offer);

    const fs::path versionFile = out / kVersionFileName;
    if (signingKey) {
        // Archive and delta signatures, then the version signature, then
        // the version file itself: a launcher that sees the new word finds
        // every signature.
        const std::uint64_t now = std::uint64_t(std::time(nullptr));
        WarnIfSignedLater(versionFile, now);
        // The && chain stops signing at the first failure, so `error` keeps that failure's
        // message.
        bool signedAll = WriteSignature(*signingKey, archive, nullptr, now, error);
        for (const quen::DeltaOffer& offer : offers)
            signedAll =
                signedAll && WriteSignature(*signingKey, out / offer.file, nullptr, now, error);
        if (!signedAll || !WriteSignature(*signingKey, versionFile, &versionBytes, now, error)) {
            std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
            return kExitWriteFailed;
        }
    }
    // versionBytes are the very bytes the version signature was made over, so the file and its
    // signature match.
    if (!WriteFileInPlace(versionFile, versionBytes, error)) {
        std::fprintf(stderr, "quenpatch-make: %s\n", error.c_str());
        return kExitWriteFailed;
    }

    std::printf("patch %s over %zu older version%s:\n", options.version.c_str(), oldTrees.size(),
                oldTrees.size() == 1 ? "" : "s");
    std::uint64_t total = 0;
    // written[i] and plan.entries[i] describe the same entry, since WritePatchArchive succeeded
    // and added one element per planned entry, in order.
    for (std::size_t i = 0; i < written.size(); ++i) {
        const ArchivedEntry& entry = written[i];
        // kNew prints as "added", any other change as "changed". The padding lines the two words
        // up.
        const char* change = plan.entries[i].change == Change::kNew ? "added  " : "changed";
        if (plan.entries[i].item.kind == ItemKind::kFolder) {
            std::printf("  %s  %s\n", change, entry.name.c_str());
            continue;
        }
        // Only files add to the total; folder entries are listed without sizes.
        total += entry.size;
        std::printf("  %s  %s  %llu bytes, %s to %llu\n", change, entry.name.c_str(),
                    static_cast<unsigned long long>(entry.size), MethodName(entry.method),
                    static_cast<unsigned long long>(entry.compressedSize));
    }
    // An empty patch is still written and announced, so players still receive the new version
    // word.
    if (written.empty()) std::printf("  (nothing: every older tree already equals the new one)\n");
    std::printf("%zu entries, %llu bytes of files\n", written.size(),
                static_cast<unsigned long long>(total));
    std::printf("wrote %s (%llu bytes)\n", archive.c_str(),
                static_cast<unsigned long long>(fs::file_size(archive, ignored)));
    for (const quen::DeltaOffer& offer : offers)
        std::printf("wrote %s (delta from %s, %llu bytes)\n", (out / offer.file).c_str(),
                    offer.oldWord.c_str(), static_cast<unsigned long long>(offer.size));
    // Listed in the same order the signatures were written: archive, deltas, version file.
    std::vector<fs::path> signedFiles = {archive};
    for (const quen::DeltaOffer& offer : offers) signedFiles.push_back(out / offer.file);
    signedFiles.push_back(versionFile);
    if (signingKey)
        for (const fs::path& file : signedFiles)
            std::printf("wrote %s%s (signed with %s)\n", file.c_str(),
                        quen::trust::kSignatureSuffix, options.signKey.c_str());
    std::printf("wrote %s (%s)\n", versionFile.c_str(), options.version.c_str());
    return kExitOk;
}
