"""Delta patches on a made game tree of about 1 GiB (see bench/README.md).

   bench/delta_bench.sh [--build-dir DIR] [--data DIR] [--rounds N] [--scale F]

Not part of run.sh: it needs a few GiB of disk and several minutes. Prints a
table: bytes to download with the full patch and with the delta, the delta
beside `zstd --patch-from` and `xdelta3` on the same files, the time to make
it, and the time to apply it beside the time to apply the full patch."""
import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

MIB = 1 << 20


def log(text):
    print(text, file=sys.stderr, flush=True)


def write_random(path, size, seed):
    generator = random.Random(seed)
    with open(path, "wb") as out:
        left = size
        while left:
            piece = min(left, 64 * MIB)
            out.write(generator.randbytes(piece))
            left -= piece


def text_bytes(size, seed):
    generator = random.Random(seed)
    words = ["sword", "shield", "quest", "dragon", "potion", "village", "forest", "castle",
             "gold", "level", "skill", "guild", "merchant", "armor", "spell", "monster"]
    out = []
    total = 0
    while total < size:
        line = " ".join(generator.choice(words) for _ in range(12)) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def make_trees(data, scale):
    """The old and the new version of the game, made once and kept."""
    marker = os.path.join(data, "trees-%g.done" % scale)
    old, new = os.path.join(data, "old"), os.path.join(data, "new")
    if os.path.exists(marker):
        return old, new
    shutil.rmtree(old, ignore_errors=True)
    shutil.rmtree(new, ignore_errors=True)
    for tree in (old, new):
        os.makedirs(os.path.join(tree, "data", "ui"))
    log("making the trees (once)")
    big, other = int(600 * MIB * scale), int(400 * MIB * scale)
    # The big pack: 1 % of its bytes changed, in runs of 16 B to 4 KiB
    # scattered over the whole file.
    write_random(os.path.join(old, "data", "pack600.bin"), big, 1)
    shutil.copyfile(os.path.join(old, "data", "pack600.bin"), os.path.join(new, "data", "pack600.bin"))
    generator = random.Random(2)
    changed = 0
    with open(os.path.join(new, "data", "pack600.bin"), "r+b") as f:
        while changed < big // 100:
            length = generator.randint(16, 4096)
            f.seek(generator.randrange(0, big - length))
            f.write(generator.randbytes(length))
            changed += length
    # The other pack: 4 MiB inserted 1 MiB after its start.
    write_random(os.path.join(old, "data", "pack400.bin"), other, 3)
    insert = random.Random(4).randbytes(int(4 * MIB * scale) or 1)
    with open(os.path.join(old, "data", "pack400.bin"), "rb") as src, \
            open(os.path.join(new, "data", "pack400.bin"), "wb") as out:
        out.write(src.read(MIB))
        out.write(insert)
        shutil.copyfileobj(src, out, 16 * MIB)
    # Small files: most unchanged, a few changed, a few new.
    for i in range(30):
        body = text_bytes(64 * 1024, 100 + i)
        with open(os.path.join(old, "data", "ui", "panel%02d.txt" % i), "wb") as f:
            f.write(body)
        if i % 6 == 0:
            body = body[:1000] + b"changed in 2.0\n" + body[1000:]
        with open(os.path.join(new, "data", "ui", "panel%02d.txt" % i), "wb") as f:
            f.write(body)
    for i in range(3):
        with open(os.path.join(new, "data", "ui", "new%02d.txt" % i), "wb") as f:
            f.write(text_bytes(32 * 1024, 200 + i))
    for tree, word in ((old, "1.0"), (new, "2.0")):
        with open(os.path.join(tree, "QuenVerInfo.ver"), "w") as f:
            f.write(word + "\r\n")
        with open(os.path.join(tree, "start.bat"), "w") as f:
            f.write("echo %s\n" % word)
    open(marker, "w").close()
    return old, new


def timed(args, cwd=None):
    start = time.monotonic()
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.monotonic() - start


def pack_delta_sizes(archive):
    """Bytes of each file's entries in our delta archive, by path."""
    sizes = {}
    with zipfile.ZipFile(archive) as z:
        manifest = z.read("quen-delta.txt").decode()
        infos = {i.filename: i.compress_size for i in z.infolist()}
    current = None
    for line in manifest.splitlines():
        fields = line.split(" ")
        if fields[0] == "delta":
            current = fields[-1]
            sizes[current] = 0
        elif fields[0] == "chunk":
            sizes[current] += infos[fields[1]]
        elif fields[0] == "whole":
            sizes[fields[-1]] = infos[fields[1]]
            current = None
    return sizes


def same_trees(a, b):
    result = subprocess.run(["diff", "-r", "-q", "-x", "QuenVerInfo.ver", a, b],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode == 0, result.stdout.decode()[:500]


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "build", "default"))
    parser.add_argument("--data", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                       "quen-bench-delta"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="size of the tree against the 1 GiB one (to try the script)")
    options = parser.parse_args()
    build = os.path.abspath(options.build_dir)
    tool = os.path.join(build, "quenpatch-make", "quenpatch-make")
    extract = os.path.join(build, "bench", "extract_bench")
    apply_delta = os.path.join(build, "bench", "delta_apply_bench")
    data = os.path.abspath(options.data)
    os.makedirs(data, exist_ok=True)
    old, new = make_trees(data, options.scale)

    # Making: the same tool with and without --delta.
    server, plain = os.path.join(data, "server"), os.path.join(data, "server-plain")
    for folder in (server, plain):
        shutil.rmtree(folder, ignore_errors=True)
    log("making the patches")
    make_plain = timed([tool, "--version", "2.0", "--new", new, "--old", "1.0=" + old, "--out", plain])
    make_delta = timed([tool, "--delta", "--version", "2.0", "--new", new, "--old", "1.0=" + old,
                        "--out", server])
    full = os.path.getsize(os.path.join(server, "2.0.zip"))
    delta_file = os.path.join(server, "1.0_to_2.0.qdelta")
    delta = os.path.getsize(delta_file)
    with open(delta_file, "rb") as f:
        delta_sha = hashlib.sha256(f.read()).hexdigest()

    # The reference tools on the two packs.
    ours = pack_delta_sizes(delta_file)
    refs = os.path.join(data, "refs")
    shutil.rmtree(refs, ignore_errors=True)
    os.makedirs(refs)
    rows = []
    for pack in ("pack600.bin", "pack400.bin"):
        o, n = os.path.join(old, "data", pack), os.path.join(new, "data", pack)
        z = os.path.join(refs, pack + ".zst")
        x = os.path.join(refs, pack + ".xd3")
        log("zstd --patch-from and xdelta3 on " + pack)
        zstd_s = timed(["zstd", "-q", "-f", "--patch-from=" + o, n, "-o", z])
        xd_s = timed(["xdelta3", "-e", "-f", "-B", str(os.path.getsize(o)), "-s", o, n, x])
        rows.append((pack, ours["data/" + pack], os.path.getsize(z), zstd_s, os.path.getsize(x), xd_s))

    # Applying: a copy of the old tree each time, the two in turns.
    full_times, delta_times = [], []
    for r in range(options.rounds):
        order = ["full", "delta"] if r % 2 == 0 else ["delta", "full"]
        for which in order:
            target = os.path.join(data, "apply-" + which)
            shutil.rmtree(target, ignore_errors=True)
            subprocess.run(["cp", "-a", old, target], check=True)
            subprocess.run(["sync"], check=True)
            if which == "full":
                full_times.append(timed([extract, os.path.join(server, "2.0.zip")], cwd=target))
            else:
                delta_times.append(timed([apply_delta, delta_file, "1.0", "2.0", delta_sha],
                                         cwd=target))
            if r == 0:
                same, diff = same_trees(target, new)
                if not same:
                    log("%s apply differs from the new tree: %s" % (which, diff))
                    return 1
    for which in ("full", "delta"):
        shutil.rmtree(os.path.join(data, "apply-" + which), ignore_errors=True)

    def ratio_text(value, target):
        return "%.3f (target %s %s)" % (value, "≤", target)

    full_apply, delta_apply = statistics.median(full_times), statistics.median(delta_times)
    print("| figure | ours | reference | ratio |")
    print("|---|---|---|---|")
    print("| bytes to download | delta %s | full patch %s | %s |" % (
        f"{delta:,}", f"{full:,}", ratio_text(delta / full, "0.03")))
    ours_total = sum(r[1] for r in rows)
    zstd_total = sum(r[2] for r in rows)
    xd_total = sum(r[4] for r in rows)
    for pack, our, z, zs, x, xs in rows:
        print("| %s delta | %s | zstd --patch-from %s (%.1f s), xdelta3 %s (%.1f s) | %.3f |" % (
            pack, f"{our:,}", f"{z:,}", zs, f"{x:,}", xs, our / min(z, x)))
    print("| both packs | %s | smaller of zstd %s, xdelta3 %s | %s |" % (
        f"{ours_total:,}", f"{zstd_total:,}", f"{xd_total:,}",
        ratio_text(ours_total / min(zstd_total, xd_total), "1.1")))
    print("| time to make | quenpatch-make --delta %.1f s | without --delta %.1f s | delta's share %.1f s |" % (
        make_delta, make_plain, make_delta - make_plain))
    print("| time to apply (median of %d) | delta %.2f s %s | full patch %.2f s %s | %s |" % (
        options.rounds, delta_apply, [round(t, 2) for t in delta_times], full_apply,
        [round(t, 2) for t in full_times], ratio_text(delta_apply / full_apply, "1.0")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
