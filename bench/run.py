"""Runs every benchmark of the launcher against its reference tool and prints
one table: benchmark | ours | reference | ratio | target | met?

Ours and the reference run alternately in each round (A B, A B, ...), so that
both see the same state of a shared, noisy machine. Figures are medians with
their spread (half the range, in percent of the median); the ratio is the
median of the per-round ratios. Exit status 0 when every benchmark ran; a
missed target is reported, never an error.

Started by bench/run.sh; see bench/README.md.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER = "bench"
PASSWORD = "bench-pass"
MiB = 1 << 20

# Sizes and rounds of the two modes.
MODES = {
    "full": dict(download=1 << 30, mixed=600 * MiB, stored=256 * MiB, small_files=20000,
                 memory_big=1 << 30, memory_small=10 * MiB, rounds=7, extract_rounds=3,
                 window_rounds=5, memory_rounds=2, uptodate_rounds=9, startup_runs=7),
    "small": dict(download=32 * MiB, mixed=24 * MiB, stored=16 * MiB, small_files=2000,
                  memory_big=64 * MiB, memory_small=10 * MiB, rounds=2, extract_rounds=1,
                  window_rounds=1, memory_rounds=1, uptodate_rounds=3, startup_runs=1),
}


class BenchError(Exception):
    pass


def log(text):
    print(text, file=sys.stderr, flush=True)


class Result:
    """One run of a program: wall time, CPU time (user and system) and its
    stderr. (Its peak RSS would start from this runner's own: see peak_rss.)"""

    def __init__(self, seconds, cpu, stderr):
        self.seconds = seconds
        self.cpu = cpu
        self.stderr = stderr

    def figure(self, key):
        match = re.search(key + r"=([0-9.]+)", self.stderr)
        if not match:
            raise BenchError("no %s in: %s" % (key, self.stderr.strip()))
        return float(match.group(1))


def run(args, cwd=None, env=None, stdout=subprocess.DEVNULL, check=True):
    """Runs one program; times it and reads its CPU time from wait4()."""
    err = tempfile.TemporaryFile()
    start = time.perf_counter()
    child = subprocess.Popen(args, cwd=cwd, env=env, stdout=stdout, stderr=err,
                             stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    err.seek(0)
    text = err.read().decode("utf-8", "replace")
    if check and child.returncode != 0:
        raise BenchError("%s failed (%d): %s" % (" ".join(map(str, args)), child.returncode,
                                                  text.strip()[-2000:]))
    return Result(seconds, usage.ru_utime + usage.ru_stime, text)


def stored_whole(target, size, seconds):
    """`seconds` of a download, once its file holds all `size` bytes."""
    if os.path.getsize(target) != size:
        raise BenchError("download of %d bytes stored %d" % (size, os.path.getsize(target)))
    return seconds


def median_spread(values):
    med = statistics.median(values)
    spread = (max(values) - min(values)) / 2 / med * 100 if med else 0.0
    return med, spread


class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, ours, reference, ratio, target, met):
        self.rows.append((name, ours, reference, ratio, target,
                          "-" if met is None else ("yes" if met else "NO")))
        log("  -> %s: %s | %s | %s | %s" % (name, ours, reference, ratio, self.rows[-1][5]))

    def print(self):
        head = ("benchmark", "ours", "reference", "ratio", "target", "met?")
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))


def seconds_text(values):
    med, spread = median_spread(values)
    return "%.3f s ±%.0f%%" % (med, spread)


def compare(table, name, rounds, ours, references, prepare=None, cpu_report=False):
    """Runs ours() and each reference in turn, round after round, and adds a
    row per reference. The functions return seconds, or (wall seconds, CPU
    seconds) for a second row on CPU time.

    `references` holds (name, function, target text, ratio limit or None).
    With `cpu_report`, the CPU rows are reported without a target."""
    jobs = [ours] + [ref[1] for ref in references]
    wall = [[] for _ in jobs]
    cpu = [[] for _ in jobs]
    for i in range(rounds):
        # Alternate which goes first, so that neither always meets a warm cache.
        order = list(range(len(jobs)))
        if i % 2 == 1:
            order.reverse()
        for j in order:
            if prepare:
                prepare()
            value = jobs[j]()
            if isinstance(value, tuple):
                wall[j].append(value[0])
                cpu[j].append(value[1])
            else:
                wall[j].append(value)
    for figures, suffix in ((wall, ""), (cpu, ", CPU")):
        if not figures[0]:
            continue
        for j, (ref_name, _, target, limit) in enumerate(references, start=1):
            if suffix and cpu_report:
                target, limit = "report", None
            ratio = statistics.median(a / b for a, b in zip(figures[0], figures[j]))
            table.add(name + suffix, seconds_text(figures[0]),
                      "%s %s" % (ref_name, seconds_text(figures[j])), "%.2f" % ratio, target,
                      None if limit is None else ratio <= limit)


class FtpServer:
    """bench_ftp_server: a Debian FTP server serving the given files."""

    def __init__(self, build, kind, files, tls=None):
        self.kind = kind
        tls_args = ["--tls=" + tls] if tls else []
        self.process = subprocess.Popen(
            [os.path.join(build, "bench", "bench_ftp_server")] + tls_args +
            [kind, USER, PASSWORD] + files,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 3:
            raise BenchError("%s did not start: %s" % (kind, self.process.stderr.read()))
        self.port = int(line[0])
        self.root = line[1]
        # vsftpd serves its anonymous account only.
        self.user = line[2]

    def settle(self):
        """proftpd delays a connection that follows the end of a session by
        0.4 s to 1.4 s (its master is still busy with the ending session);
        waiting a second first keeps that out of both sides' figures."""
        if self.kind == "proftpd":
            time.sleep(1.0)

    def put(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)

    def url(self, name):
        return "ftp://%s:%s@127.0.0.1:%d/%s" % (self.user, PASSWORD, self.port, name)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class WebServer:
    """nginx serving the given files over TLS (HTTP/2 offered) on a free
    loopback port, with a certificate from a CA made for this run."""

    def __init__(self, work, files):
        self.root = os.path.join(work, "nginx")
        www = os.path.join(self.root, "www")
        os.makedirs(www)
        for path in files:
            os.symlink(path, os.path.join(www, os.path.basename(path)))
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                     cwd=self.root)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        subprocess.run(["openssl", "req", "-x509"] + ec + ["-keyout", "ca.key", "-out", "ca.pem",
                        "-days", "2", "-subj", "/CN=QuenBenchCA"], **quiet)
        subprocess.run(["openssl", "req"] + ec + ["-keyout", "server.key", "-out", "server.csr",
                        "-subj", "/CN=localhost"], **quiet)
        with open(os.path.join(self.root, "san.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
                        "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2",
                        "-extfile", "san.cnf"], **quiet)
        self.ca_file = os.path.join(self.root, "ca.pem")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        r = self.root
        conf = ("user root;\n" if os.geteuid() == 0 else "")
        conf += ("worker_processes 1;\nerror_log %s/error.log;\npid %s/nginx.pid;\n"
                 "events { worker_connections 64; }\nhttp {\n access_log off;\n sendfile on;\n"
                 % (r, r))
        for temp in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            conf += " %s_temp_path %s/%s;\n" % (temp, r, temp)
        conf += (" server {\n  listen 127.0.0.1:%d ssl http2;\n  ssl_certificate %s/server.pem;\n"
                 "  ssl_certificate_key %s/server.key;\n  root %s;\n }\n}\n" % (self.port, r, r, www))
        with open(os.path.join(r, "nginx.conf"), "w") as f:
            f.write(conf)
        self.process = subprocess.Popen(["nginx", "-p", r, "-c", os.path.join(r, "nginx.conf"),
                                         "-g", "daemon off;"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise BenchError("nginx did not start: %s" % self.process.stderr.read())
                time.sleep(0.05)

    def url(self, name=""):
        return "https://localhost:%d/%s" % (self.port, name)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class Bench:
    def __init__(self, options):
        self.small = options.small
        self.mode = MODES["small" if options.small else "full"]
        if options.rounds:
            for key in ("rounds", "extract_rounds", "window_rounds", "uptodate_rounds"):
                self.mode[key] = options.rounds
        self.build = os.path.abspath(options.build_dir)
        self.only = set(options.only.split(",")) if options.only else None
        self.work = tempfile.mkdtemp(prefix="quen-bench-")
        self.data = options.data or os.path.join(
            tempfile.gettempdir(), "quen-bench-data-" + ("small" if options.small else "full"))
        os.makedirs(self.data, exist_ok=True)
        self.table = Table()
        self.servers = {}
        self.failures = []

    def program(self, *parts):
        path = os.path.join(self.build, *parts)
        if not os.access(path, os.X_OK):
            raise BenchError("missing %s: build the project first" % path)
        return path

    # ---- data ---------------------------------------------------------------

    def generated(self, name, kind, amount, seed, *extra, layout=""):
        """A data file, made once per size and kept for the next runs; `layout`
        names a change of the generator, so that older files are made anew."""
        path = os.path.join(self.data, name)
        stamp = path + ".made"
        wanted = "%s %d %d %s %s" % (kind, amount, seed, " ".join(map(str, extra)), layout)
        if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == wanted:
            return path
        log("making %s (%s %d)" % (name, kind, amount))
        # Made under another name first: a run that stops half-way, or another
        # run making the same file, leaves no half file under the real name.
        temporary = "%s.%d.tmp" % (path, os.getpid())
        run([self.program("bench", "bench_data"), kind, temporary, str(amount), str(seed)] +
            [str(e) for e in extra])
        os.replace(temporary, path)
        with open(stamp, "w") as f:
            f.write(wanted)
        return path

    def make_data(self):
        m = self.mode
        self.big_file = self.generated("big.bin", "incompressible", m["download"], 1)
        self.mixed = self.generated("mixed.zip", "mixed", m["mixed"], 2)
        self.stored = self.generated("stored.zip", "stored", m["stored"], 3)
        # Small enough to run under callgrind in seconds.
        self.mixed_cg = self.generated("mixed-cg.zip", "mixed", 8 * MiB, 7)
        self.smallfiles = self.generated("smallfiles.zip", "small", m["small_files"], 4,
                                         layout="by folder")
        # The patches of the memory benchmark: all stored, so that the archive
        # is as large as what it unpacks.
        self.patch_big = self.generated("patch-big.zip", "stored", m["memory_big"], 5, 64 * MiB)
        self.patch_small = self.generated("patch-small.zip", "stored", m["memory_small"], 6,
                                          1 * MiB)
        # Freshly made data (several GiB in full mode) would otherwise be
        # written back to the disk during the first timed rounds, and slow
        # whichever program runs first: round 1 of each comparison is ours.
        os.sync()

    def server(self, kind):
        if kind not in self.servers:
            links = os.path.join(self.work, "served-" + kind)
            os.makedirs(links)
            files = []
            for source, name in ((self.big_file, "big.bin"), (self.patch_big, "2.0.zip"),
                                 (self.patch_small, "3.0.zip"), (self.mixed, "4.0.zip")):
                files.append(os.path.join(links, name))
                try:
                    os.link(source, files[-1])
                except OSError:
                    os.symlink(source, files[-1])
            self.servers[kind] = FtpServer(self.build, kind, files)
        return self.servers[kind]

    def fresh_dir(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # ---- benchmarks ---------------------------------------------------------

    def download(self):
        client = self.program("bench", "download_bench")
        # The same bytes over a bare loopback connection into a file: what no
        # FTP client can beat here.
        ceiling_program = self.program("bench", "tcp_ceiling_bench")
        size = os.path.getsize(self.big_file)
        for kind in ("pyftpdlib", "proftpd", "vsftpd", "pure-ftpd"):
            try:
                server = self.server(kind)
            except BenchError as error:
                # pure-ftpd serves its virtual users only when started as root.
                log("download %s: server unavailable: %s" % (kind, str(error).strip()[:200]))
                self.table.add("download %d MiB, %s" % (size // MiB, kind), "-", "-", "-",
                               "server unavailable", None)
                continue
            target = os.path.join(self.work, "download")

            def clean():
                if os.path.exists(target):
                    os.unlink(target)
                # No write-back left over from earlier steps (or from other
                # work on the machine) runs during the next download.
                os.sync()
                server.settle()

            def ours():
                r = run([client, "console", str(server.port), server.user, PASSWORD, "big.bin",
                         target])
                return stored_whole(target, size, r.seconds), r.cpu

            def curl():
                r = run(["curl", "-s", "-S", "-o", target, server.url("big.bin")])
                return stored_whole(target, size, r.seconds), r.cpu

            def ceiling():
                r = run([ceiling_program, self.big_file, target])
                return stored_whole(target, size, r.figure("receive_s")), r.figure("receive_cpu_s")

            log("download %s, %d MiB" % (kind, size // MiB))
            compare(self.table, "download %d MiB, %s" % (size // MiB, kind), self.mode["rounds"],
                    ours, [("curl", curl, "≤ 0.90", 0.9),
                           ("TCP receive+write", ceiling, "≤ 1.10", 1.1)], prepare=clean)
            clean()

        # The same file over HTTPS from nginx: the engine's HTTP source
        # against the curl command on the same server, in the same run.
        try:
            web = WebServer(self.work, [self.big_file])
        except (BenchError, OSError, subprocess.CalledProcessError) as error:
            log("download https: nginx unavailable: %s" % str(error).strip()[:200])
            self.table.add("download %d MiB, https nginx" % (size // MiB), "-", "-", "-",
                           "server unavailable", None)
            return
        try:
            target = os.path.join(self.work, "download")

            def clean_web():
                if os.path.exists(target):
                    os.unlink(target)

            def ours_web():
                r = run([client, "console", web.url(), web.ca_file, os.path.basename(self.big_file),
                         target])
                return stored_whole(target, size, r.seconds), r.cpu

            def curl_web():
                r = run(["curl", "-s", "-S", "--cacert", web.ca_file, "-o", target,
                         web.url(os.path.basename(self.big_file))])
                return stored_whole(target, size, r.seconds), r.cpu

            log("download https nginx, %d MiB" % (size // MiB))
            compare(self.table, "download %d MiB, https nginx" % (size // MiB),
                    self.mode["rounds"], ours_web, [("curl", curl_web, "≤ 1.00", 1.0)],
                    prepare=clean_web)
            clean_web()
        finally:
            web.stop()

    def download_tls(self):
        """FTP over TLS against curl --ssl-reqd on the same TLS server, the
        certificate from a test CA made by the tests' script."""
        client = self.program("bench", "download_bench")
        certs = os.path.join(self.work, "certs")
        os.makedirs(certs, exist_ok=True)
        run(["/bin/sh", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                     "support", "make_test_certs.sh"), certs])
        os.chmod(certs, 0o755)
        ca = os.path.join(certs, "ca.pem")
        size = os.path.getsize(self.big_file)
        # pyftpdlib is left out: it drops a data connection whose handshake
        # starts before its reply to RETR, as curl's does.
        for kind in ("proftpd", "vsftpd", "pure-ftpd"):
            name = "download %d MiB over TLS, %s" % (size // MiB, kind)
            try:
                server = FtpServer(self.build, kind, [self._linked_big()],
                                   tls=os.path.join(certs, "server.pem"))
            except BenchError as error:
                log("download over TLS %s: server unavailable: %s" %
                    (kind, str(error).strip()[:200]))
                self.table.add(name, "-", "-", "-", "server unavailable", None)
                continue
            target = os.path.join(self.work, "download")

            def clean():
                if os.path.exists(target):
                    os.unlink(target)
                server.settle()

            def ours():
                r = run([client, "tls", ca, str(server.port), server.user, PASSWORD,
                         "tls-big.bin", target])
                return stored_whole(target, size, r.seconds), r.cpu

            def curl():
                r = run(["curl", "-s", "-S", "--ssl-reqd", "--cacert", ca, "-o", target,
                         server.url("tls-big.bin")])
                return stored_whole(target, size, r.seconds), r.cpu

            log("download over TLS %s, %d MiB" % (kind, size // MiB))
            try:
                compare(self.table, name, self.mode["rounds"], ours,
                        [("curl --ssl-reqd", curl, "≤ 1.00", 1.0)], prepare=clean)
            finally:
                clean()
                server.stop()

    def _linked_big(self):
        """The big file under the name the TLS servers serve it by."""
        link = os.path.join(self.work, "tls-big.bin")
        if not os.path.exists(link):
            try:
                os.link(self.big_file, link)
            except OSError:
                os.symlink(self.big_file, link)
        return link

    def chunk_size(self):
        """The largest receive the engine asks of the kernel during a download."""
        if not shutil.which("strace"):
            log("strace missing: receive sizes not checked")
            return
        client = self.program("bench", "download_bench")
        server = self.server("proftpd")
        target = os.path.join(self.work, "download")
        trace = os.path.join(self.work, "trace")
        server.settle()
        run(["strace", "-f", "-s", "0", "-e", "trace=recvfrom,recvmsg,read", "-o", trace, client,
             "count", str(server.port), USER, PASSWORD, "big.bin", target])
        os.unlink(target)
        sizes = []
        with open(trace) as f:
            for line in f:
                match = re.search(r"(recvfrom|recvmsg)\(\d+, .*?, (\d+), .*= (\d+)", line)
                if match and int(match.group(3)) > 0:
                    sizes.append(int(match.group(2)))
        if not sizes:
            raise BenchError("no receives in the trace")
        self.table.add("download receive size (strace)", "max %d B, %d calls" %
                       (max(sizes), len(sizes)), "-", "-", "≤ 64 KiB", max(sizes) <= 65536)

    def window(self):
        program = self.program("bench", "window_download_bench")
        client = self.program("bench", "download_bench")
        server = self.server("proftpd")
        size = os.path.getsize(self.big_file)
        folder = self.fresh_dir("window")
        target = os.path.join(folder, "big.bin")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")

        def clean():
            if os.path.exists(target):
                os.unlink(target)
            server.settle()

        def window_run(detail):
            r = run([program, "--detail=" + detail, str(server.port), USER, PASSWORD, "big.bin",
                     target], cwd=folder, env=env)
            if os.path.getsize(target) != size:
                raise BenchError("window download incomplete")
            return r.figure("download_s"), r.figure("cpu_s")

        # Ours shows the progress detail (sizes, speed, time left); the same
        # window without it is a second reference.
        def ours():
            return window_run("on")

        def no_detail():
            return window_run("off")

        def cli():
            r = run([client, "console", str(server.port), USER, PASSWORD, "big.bin", target])
            return r.figure("download_s"), r.figure("cpu_s")

        log("window adapter, %d MiB" % (size // MiB))
        compare(self.table, "window adapter download %d MiB" % (size // MiB),
                self.mode["window_rounds"], ours,
                [("console", cli, "≤ 1.05", 1.05), ("window without detail", no_detail,
                                                    "≤ 1.05", 1.05)],
                prepare=clean, cpu_report=True)
        clean()

    def extraction(self):
        ours_program = self.program("bench", "extract_bench")
        inflate = self.program("bench", "inflate_bench")
        rounds = self.mode["extract_rounds"]
        for label, archive in (("mixed", self.mixed), ("all stored", self.stored),
                               ("%d small files" % self.mode["small_files"], self.smallfiles)):
            mib = os.path.getsize(archive) / MiB
            name = "extract %s (%.0f MiB)" % (label, mib)
            log(name)
            folder = os.path.join(self.work, "extract")

            def prepare():
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                subprocess.run(["sync"])

            ours = lambda: run([ours_program, archive], cwd=folder).seconds
            bsdtar = lambda: run(["bsdtar", "-xf", archive], cwd=folder).seconds
            unzip = lambda: run(["unzip", "-o", "-q", archive], cwd=folder).seconds
            references = [("bsdtar", bsdtar, "≤ 1.00", 1.0), ("unzip", unzip, "report", None)]
            if label == "mixed":
                ceiling = lambda: run([inflate, archive]).seconds
                references.append(("zlib inflate", ceiling, "≤ 1.25", 1.25))
            compare(self.table, name, rounds, ours, references, prepare)
            shutil.rmtree(folder, ignore_errors=True)

    def instructions(self):
        """Instruction counts of the extraction (callgrind): repeatable where
        the timings of a shared machine are not. User space only: the kernel's
        share (the writes) is not in them."""
        if not shutil.which("valgrind"):
            log("valgrind missing: no instruction counts")
            return
        folder = os.path.join(self.work, "callgrind")

        def counted(args):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            r = run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + args,
                    cwd=folder)
            match = re.search(r"Collected : (\d+)", r.stderr)
            if not match:
                raise BenchError("no instruction count from callgrind: " + r.stderr[-500:])
            return int(match.group(1))

        archive = self.mixed_cg
        log("instructions (callgrind)")
        ours = counted([self.program("bench", "extract_bench"), archive])
        name = "extract mixed (%.0f MiB), instructions" % (os.path.getsize(archive) / MiB)
        for ref_name, args, target, limit in (
                ("bsdtar", ["bsdtar", "-xf", archive], "≤ 1.00", 1.0),
                ("zlib inflate", [self.program("bench", "inflate_bench"), archive], "≤ 1.25",
                 1.25)):
            theirs = counted(args)
            self.table.add(name, "%.0f M" % (ours / 1e6), "%s %.0f M" % (ref_name, theirs / 1e6),
                           "%.2f" % (ours / theirs), target, ours / theirs <= limit)
        shutil.rmtree(folder, ignore_errors=True)

    def install_folder(self, name, server, local_version):
        folder = self.fresh_dir(name)
        with open(os.path.join(folder, "QuenAutoPatch.ini"), "w") as f:
            f.write("[server]\naddress=127.0.0.1\nport=%d\nuser=%s\npassword=%s\ntimeout=30\n" %
                    (server.port, USER, PASSWORD))
        with open(os.path.join(folder, "QuenVerInfo.ver"), "w") as f:
            f.write(local_version + "\r\n")
        open(os.path.join(folder, "start.bat"), "w").close()
        return folder

    def up_to_date(self):
        cli = self.program("cli", "quenautopatch-cli")
        for kind in ("pyftpdlib", "proftpd"):
            server = self.server(kind)
            server.put("QuenVerInfo.ver", "1.0\r\n")
            target = os.path.join(self.work, "version-copy")
            folder = self.install_folder("uptodate", server, "1.0")
            ours = lambda: run([cli], cwd=folder).seconds
            curl = lambda: run(["curl", "-s", "-S", "-o", target,
                                server.url("QuenVerInfo.ver")]).seconds
            log("up-to-date check, %s" % kind)
            compare(self.table, "up-to-date check, %s" % kind, self.mode["uptodate_rounds"], ours,
                    [("curl", curl, "≤ 2.00", 2.0)], prepare=server.settle)

    def whole_update(self):
        """The whole update of the mixed patch, download and apply, against
        curl's download followed by bsdtar's extraction of the same archive
        into a fresh folder."""
        cli = self.program("cli", "quenautopatch-cli")
        mib = os.path.getsize(self.mixed) / MiB
        for kind in ("pyftpdlib", "proftpd"):
            server = self.server(kind)
            archive = os.path.join(self.work, "4.0.zip")
            unpacked = os.path.join(self.work, "bsdtar-update")
            state = {}

            def prepare():
                server.put("QuenVerInfo.ver", "4.0\r\n")
                state["folder"] = self.install_folder("whole-update", server, "1.0")
                if os.path.exists(archive):
                    os.unlink(archive)
                shutil.rmtree(unpacked, ignore_errors=True)
                os.makedirs(unpacked)
                subprocess.run(["sync"])
                server.settle()

            def ours():
                folder = state["folder"]
                seconds = run([cli, "--no-launch"], cwd=folder).seconds
                with open(os.path.join(folder, "QuenVerInfo.ver")) as f:
                    if f.read().strip() != "4.0":
                        raise BenchError("the update did not complete")
                return seconds

            def curl_bsdtar():
                seconds = run(["curl", "-s", "-S", "-o", archive, server.url("4.0.zip")]).seconds
                return seconds + run(["bsdtar", "-xf", archive], cwd=unpacked).seconds

            name = "whole update, %.0f MiB mixed patch, %s" % (mib, kind)
            log(name)
            compare(self.table, name, self.mode["extract_rounds"], ours,
                    [("curl + bsdtar", curl_bsdtar, "≤ 0.60", 0.6)], prepare=prepare)
            shutil.rmtree(unpacked, ignore_errors=True)
            shutil.rmtree(state["folder"], ignore_errors=True)

    def memory(self):
        cli = self.program("cli", "quenautopatch-cli")
        peak_rss = self.program("bench", "peak_rss")
        server = self.server("proftpd")
        peaks = {"big": [], "small": []}
        for i in range(self.mode["memory_rounds"]):
            for which, version in (("big", "2.0"), ("small", "3.0")):
                server.put("QuenVerInfo.ver", version + "\r\n")
                folder = self.install_folder("memory", server, "1.0")
                server.settle()
                r = run([peak_rss, cli], cwd=folder)
                if not os.path.exists(os.path.join(folder, "stored", "s0.bin")):
                    raise BenchError("the patch was not extracted")
                peaks[which].append(r.figure("peak_rss_kib") / 1024)
                shutil.rmtree(folder)
        big = statistics.median(peaks["big"])
        small = statistics.median(peaks["small"])
        growth = big - small
        self.table.add("memory: peak RSS, %d MiB patch vs %d MiB" %
                       (os.path.getsize(self.patch_big) // MiB,
                        os.path.getsize(self.patch_small) // MiB),
                       "%.1f MiB" % big, "%.1f MiB" % small, "%+.1f MiB" % growth,
                       "growth ≤ 4 MiB", growth <= 4.0)

    def startup(self):
        script = os.path.join(SOURCE, "bench", "web_view_startup.sh")
        env = dict(os.environ, QUEN_BUILD_DIR=self.build)
        log("start-up (bench/web_view_startup.sh)")
        out = subprocess.run([script, str(self.mode["startup_runs"])], env=env, cwd=SOURCE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if out.returncode != 0:
            raise BenchError("web_view_startup.sh failed: " + out.stdout[-2000:])
        platform = None
        found = 0
        figures = {}
        for line in out.stdout.splitlines():
            if line.startswith("== "):
                platform = line[3:].strip()
                figures = {}
            words = line.split()
            if len(words) == 4 and words[0] in ("first_paint_ms", "rss_mb"):
                figures[words[0]] = [float(w) for w in words[1:]]
            delay = re.match(r"first paint delayed by the web view: (-?[0-9.]+) ms", line)
            if delay and "first_paint_ms" in figures:
                ms = float(delay.group(1))
                none, _, page = figures["first_paint_ms"]
                self.table.add("start-up first paint, %s" % platform,
                               "%.1f ms (web view)" % page, "%.1f ms (none)" % none,
                               "%+.1f ms" % ms, "delay ≤ 50 ms", ms <= 50)
                if "rss_mb" in figures:
                    none, _, page = figures["rss_mb"]
                    self.table.add("start-up RSS, %s" % platform, "%.1f MiB" % page,
                                   "%.1f MiB" % none, "%+.1f MiB" % (page - none), "report", None)
                found += 1
        if not found:
            raise BenchError("no figures from web_view_startup.sh:\n" + out.stdout)
        self.startup_output = out.stdout

    def main(self):
        try:
            self.make_data()
            steps = [("download", self.download), ("download_tls", self.download_tls),
                     ("chunks", self.chunk_size),
                     ("window", self.window),
                     ("extraction", self.extraction), ("instructions", self.instructions),
                     ("uptodate", self.up_to_date), ("whole_update", self.whole_update),
                     ("memory", self.memory), ("startup", self.startup)]
            for name, step in steps:
                if self.only and name not in self.only:
                    continue
                try:
                    step()
                except BenchError as error:
                    log("FAILED %s: %s" % (name, error))
                    self.failures.append(name)
                    self.table.add(name, "failed", "-", "-", "-", False)
        finally:
            for server in self.servers.values():
                server.stop()
            shutil.rmtree(self.work, ignore_errors=True)
        print()
        print("QuenAutoPatch benchmarks (%s mode), %s, %d cores, %s" %
              ("small" if self.small else "full", time.strftime("%Y-%m-%d %H:%M"),
               os.cpu_count(), cpu_model()))
        print()
        self.table.print()
        if self.failures:
            print("\nbenchmarks that did not run: " + ", ".join(self.failures))
            return 1
        return 0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true", help="small data, one minute")
    parser.add_argument("--build-dir", default=os.path.join(SOURCE, "build", "default"))
    parser.add_argument("--data", help="where generated inputs are kept between runs")
    parser.add_argument("--rounds", type=int, help="rounds of each timed comparison")
    parser.add_argument("--only", help="comma-separated: download,chunks,window,extraction,instructions,uptodate,"
                                       "whole_update,memory,startup")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return Bench(options).main()


if __name__ == "__main__":
    sys.exit(main())
