// Deterministic inputs of the benchmarks. The same seed and size always give
// the same bytes, so that runs on different days measure the same work.
//
//   bench_data incompressible FILE BYTES SEED
//       BYTES of pseudo-random data (deflate cannot shrink them)
//   bench_data mixed ZIP BYTES SEED
//       about BYTES of archive: deflated text-like entries and stored
//       incompressible entries of varied sizes, in a few folders
//   bench_data stored ZIP BYTES SEED [ENTRY_BYTES]
//       incompressible entries of ENTRY_BYTES (default 8 MiB), all stored
//   bench_data small ZIP COUNT SEED
//       COUNT small files (0 to 4 KiB, deflated or stored) in 100 folders,
//       one folder after the other
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "zip_writer.h"

namespace {

// splitmix64: small, fast and the same everywhere.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    void fill(unsigned char* data, std::size_t size) {
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const std::uint64_t word = next();
            std::memcpy(data + i, &word, 8);
        }
        if (i < size) {
            const std::uint64_t word = next();
            std::memcpy(data + i, &word, size - i);
        }
    }

private:
    std::uint64_t state_;
};

// Text that deflates to about a third, like logs, scripts and tables of a
// game's data folder.
constexpr std::array<std::string_view, 48> kWords = {
    "item",   "monster", "level", "quest",  "map",    "skill",   "damage", "guild",
    "name",   "value",   "= ",    "0",      "1",      "25",      "100",    "3600",
    "true",   "false",   "npc",   "shop",   "price",  "weapon",  "armor",  "potion",
    "drop",   "rate",    "x",     "y",      "z",      "speed",   "range",  "effect",
    "sound",  "texture", "model", "script", "event",  "trigger", "on",     "off",
    "server", "client",  "patch", "update", "config", "version", "id",     "type",
};

void FillText(Random& random, std::string& text, std::size_t size) {
    text.clear();
    text.reserve(size + 32);
    int onLine = 0;
    while (text.size() < size) {
        text += kWords[random.below(kWords.size())];
        if (random.below(4) == 0) text += std::to_string(random.below(100000));
        if (++onLine >= 8 + int(random.below(6))) {
            text += "\r\n";
            onLine = 0;
        } else {
            text += ' ';
        }
    }
    text.resize(size);
}

quen::ZipEntrySpec Spec(std::string name, std::uint16_t method) {
    quen::ZipEntrySpec spec;
    spec.name = std::move(name);
    spec.method = method;
    spec.hostSystem = 3;
    spec.externalAttributes = (0100644u << 16);
    spec.modified = quen::ToDosDateTime(std::time_t(1700000000));
    return spec;
}

// The incompressible bytes of one entry, produced piecewise.
quen::ZipWriter::Source RandomSource(Random& random, std::uint64_t size) {
    return [&random, left = size](unsigned char* buffer, std::size_t capacity) mutable -> long {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(left, capacity));
        random.fill(buffer, n);
        left -= n;
        return long(n);
    };
}

bool Check(quen::ZipWriteError error, const char* what) {
    if (error == quen::ZipWriteError::kOk) return true;
    std::fprintf(stderr, "bench_data: %s: %s\n", what, quen::ZipWriteErrorName(error));
    return false;
}

int Incompressible(const char* path, std::uint64_t bytes, std::uint64_t seed) {
    FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::perror(path);
        return 1;
    }
    Random random(seed);
    static unsigned char buffer[1 << 20];
    while (bytes > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(bytes, sizeof buffer));
        random.fill(buffer, n);
        if (std::fwrite(buffer, 1, n, out) != n) {
            std::perror(path);
            std::fclose(out);
            return 1;
        }
        bytes -= n;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

int Mixed(const char* path, std::uint64_t bytes, std::uint64_t seed) {
    quen::ZipWriter zip;
    if (!Check(zip.create(path), path)) return 1;
    Random random(seed);
    std::string text;
    // About 40% of the archive is stored data; the text entries deflate to
    // about a third, so they hold about 1.8 times the archive's size.
    const std::uint64_t storedTarget = bytes * 2 / 5;
    const std::uint64_t textTarget = (bytes - storedTarget) * 3;
    std::uint64_t stored = 0, plain = 0;
    for (int n = 0; stored < storedTarget || plain < textTarget; ++n) {
        const std::string folder = "data" + std::to_string(n % 7) + "/";
        if (plain < textTarget && (stored >= storedTarget || random.below(3) != 0)) {
            // 16 KiB .. 8 MiB text files.
            const std::size_t size = std::size_t(16384 + random.below(8u << 20));
            FillText(random, text, size);
            if (!Check(zip.add(Spec(folder + "t" + std::to_string(n) + ".txt", 8), text), "add"))
                return 1;
            plain += size;
        } else {
            // 64 KiB .. 16 MiB incompressible files (textures, sounds).
            const std::uint64_t size = 65536 + random.below(16u << 20);
            if (!Check(zip.add(Spec(folder + "b" + std::to_string(n) + ".dat", 0),
                               RandomSource(random, size)),
                       "add"))
                return 1;
            stored += size;
        }
    }
    return Check(zip.finish(), "finish") ? 0 : 1;
}

int Stored(const char* path, std::uint64_t bytes, std::uint64_t seed, std::uint64_t entryBytes) {
    quen::ZipWriter zip;
    if (!Check(zip.create(path), path)) return 1;
    Random random(seed);
    for (std::uint64_t n = 0, done = 0; done < bytes; ++n) {
        const std::uint64_t size = std::min(entryBytes, bytes - done);
        if (!Check(zip.add(Spec("stored/s" + std::to_string(n) + ".bin", 0),
                           RandomSource(random, size)),
                   "add"))
            return 1;
        done += size;
    }
    return Check(zip.finish(), "finish") ? 0 : 1;
}

int Small(const char* path, std::uint64_t count, std::uint64_t seed) {
    quen::ZipWriter zip;
    if (!Check(zip.create(path), path)) return 1;
    Random random(seed);
    std::string text;
    std::string bytes;
    for (std::uint64_t n = 0; n < count; ++n) {
        // Folder by folder, as zip -r and other archivers that walk a tree
        // store them.
        const std::string name =
            "small/f" + std::to_string(n * 100 / count) + "/" + std::to_string(n) + ".cfg";
        const std::size_t size = std::size_t(random.below(4097));
        if (random.below(4) == 0) {
            bytes.resize(size);
            random.fill(reinterpret_cast<unsigned char*>(bytes.data()), size);
            if (!Check(zip.add(Spec(name, 0), bytes), "add")) return 1;
        } else {
            FillText(random, text, size);
            if (!Check(zip.add(Spec(name, 8), text), "add")) return 1;
        }
    }
    return Check(zip.finish(), "finish") ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: bench_data incompressible FILE BYTES SEED\n"
                 "       bench_data mixed ZIP BYTES SEED\n"
                 "       bench_data stored ZIP BYTES SEED [ENTRY_BYTES]\n"
                 "       bench_data small ZIP COUNT SEED\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return Usage();
    const std::string_view kind = argv[1];
    const char* path = argv[2];
    const std::uint64_t amount = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t seed = std::strtoull(argv[4], nullptr, 10);
    if (kind == "incompressible") return Incompressible(path, amount, seed);
    if (kind == "mixed") return Mixed(path, amount, seed);
    if (kind == "stored")
        return Stored(path, amount, seed,
                      argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 8u << 20);
    if (kind == "small") return Small(path, amount, seed);
    return Usage();
}
