#!/usr/bin/env python3
"""Ensemble patches against the reference tools, in one run.

For every pair (version 1 and 2 of the test program for each executable kind
the readers handle, built by tests/patching/make_executables.py, the two
threading variants of mingw's libstdc++ DLL, about 20 MB each and mostly debug
data, and the same DLLs stripped of it for i686 and x86_64) it prints the
size of `vm3patch make-patch`'s patch beside bsdiff, xdelta3 -9 -S lzma,
zstd -19 --long --patch-from and xz -9e of the new file, make-patch time and
peak memory against bsdiff's, and apply time and peak memory against
bspatch's, then two totals: over all pairs, and over the code-only pairs
(test programs and stripped DLLs), where the debug data cannot hide how well
code is patched. Every patch is applied with `vm3patch apply` and compared
with the new file byte for byte. Heavily changed pairs (HEAVY_CHANGES: the
test program with every function's arithmetic rewritten, or built at two
optimisation levels, for 32-bit ARM, Thumb-2 and x86-64) get a total of
their own: there the reference tools' generic matching is hardest to beat.

With --real it measures real security updates instead: shared libraries of
Debian packages whose point-release and security-suite versions differ by a
small fix (REAL_PAIRS), fetched with `apt-get download` into a cache folder
outside the tree (--cache DIR, default ~/.cache/vm3-real-pairs; nothing is
committed), and prints the ratios the publishing goals are stated in. The
versions are the newest one of each suite that `apt-cache madison` lists,
the lower one being the old file; a package whose two versions carry the
same library is skipped.

Usage: bench/patch_sizes.py [--small | --real [--cache DIR]] [BUILD_DIR]
  (default: build; --small leaves out the large unstripped pair)
Needs: bsdiff, xdelta3, zstd, xz-utils, mingw-w64 (scripts/setup.sh); --real
needs the bookworm and bookworm-security suites in the apt sources (as
Debian's default sources have them) and about 200 MB in the cache.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MINGW_DLL = "/usr/lib/gcc/%s-w64-mingw32/12-%s/libstdc++-6.dll"
LARGE_PAIRS = [
    ("libstdc++ i686", MINGW_DLL % ("i686", "posix"), MINGW_DLL % ("i686", "win32")),
]
# Stripped at run time into the work folder: (name, architecture).
STRIPPED_PAIRS = [("stripped i686", "i686"), ("stripped x64", "x86_64")]
# Real security updates: (package, library file name; None: the package's
# largest shared library). libreoffice-core's update changes its 69 MB merged
# library and, by a few bytes, libcuilo; ghostscript's and python's fix a few
# functions.
REAL_PAIRS = [
    ("libreoffice-core", None),
    ("libreoffice-core", "libcuilo.so"),
    ("libreoffice-writer", None),
    ("libreoffice-calc", None),
    ("libgs10", None),
    ("libpython3.11", None),
]
# Heavily changed pairs: (name, edit of version 2's source, compiler options
# of version 1, of version 2); built at run time with the test program's
# generator at 300 functions.
HEAVY_CHANGES = [
    ("rewritten", lambda source: source.replace("r * ", "r * 3 * "), ["-O1"], ["-O1"]),
    ("O1 to O2", None, ["-O1"], ["-O2"]),
    ("O1 to Os", None, ["-O1"], ["-Os"]),
]
HEAVY_KINDS = ["elf32arm", "elf32thumb", "elf64x64"]
# The goals of the --real table: ensemble / bsdiff size, make-patch time and
# peak memory against bsdiff's, apply time against bspatch's.
REAL_GOALS = (("size", 0.35), ("make time", 1.0), ("make memory", 0.8), ("apply time", 1.5))


def timed(cmd):
    """Runs cmd under /usr/bin/time -v: (seconds, peak kB)."""
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed:\n%s" % (" ".join(cmd), r.stderr))
    wall = re.search(r"Elapsed \(wall clock\) time .*: (?:(\d+):)?(\d+):([\d.]+)", r.stderr)
    hours, minutes, seconds = wall.groups()
    elapsed = int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return elapsed, peak


def size_of(path):
    return os.path.getsize(path)


def same_file(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(1 << 20), y.read(1 << 20)
            if p != q:
                return False
            if not p:
                return True


def zstd_window_log(*paths):
    """The window that lets zstd's --patch-from see all of the old file."""
    size = max(size_of(p) for p in paths)
    return max(10, min(31, (size - 1).bit_length() + 1))


def measure(tool, name, old, new, work):
    out = lambda suffix: os.path.join(work, name.replace(" ", "_") + suffix)
    row = {"name": name, "new": size_of(new)}
    row["make_time"], row["make_mem"] = timed([tool, "make-patch", old, new, out(".patch")])
    row["ensemble"] = size_of(out(".patch"))
    row["apply_time"], row["apply_mem"] = timed([tool, "apply", old, out(".patch"), out(".applied")])
    if not same_file(out(".applied"), new):
        raise RuntimeError("%s: vm3patch apply did not rebuild the new file" % name)
    os.remove(out(".applied"))
    row["bsdiff_time"], row["bsdiff_mem"] = timed(["bsdiff", old, new, out(".bsdiff")])
    row["bsdiff"] = size_of(out(".bsdiff"))
    row["bspatch_time"], row["bspatch_mem"] = timed(["bspatch", old, out(".bspatched"), out(".bsdiff")])
    os.remove(out(".bspatched"))
    timed(["xdelta3", "-f", "-e", "-9", "-S", "lzma", "-s", old, new, out(".xdelta")])
    row["xdelta3"] = size_of(out(".xdelta"))
    timed(["zstd", "-q", "-f", "-19", "--long=%d" % zstd_window_log(old, new), "--patch-from=" + old, new,
           "-o", out(".zst")])
    row["zstd"] = size_of(out(".zst"))
    with open(out(".xz"), "wb") as f:
        subprocess.run(["xz", "-9e", "-c", new], stdout=f, check=True)
    row["xz"] = size_of(out(".xz"))
    row["best"] = min(row["bsdiff"], row["xdelta3"], row["zstd"])
    return row


def test_program_pairs(work):
    exe_dir = os.path.join(work, "executables")
    subprocess.run([sys.executable, os.path.join(ROOT, "tests/patching/make_executables.py"), exe_dir],
                   check=True, stdout=subprocess.DEVNULL)
    pairs = []
    for line in open(os.path.join(exe_dir, "executables.txt")):
        words = line.split()
        if len(words) >= 4 and words[1] == "ok":
            pairs.append((words[0], os.path.join(exe_dir, words[2]), os.path.join(exe_dir, words[3])))
        else:
            print("skipped %s: %s" % (words[0], " ".join(words[2:])))
    return pairs


def heavily_changed_pairs(work):
    sys.path.insert(0, os.path.join(ROOT, "tests", "patching"))
    import make_executables
    make_executables.FUNCTIONS = 300
    folder = os.path.join(work, "heavy")
    os.makedirs(folder, exist_ok=True)
    common = [o for o in make_executables.COMMON if not o.startswith("-O")]
    built = {}

    def program(kind, version, change, edit, options):
        """The test program's version (edited by the change, if it edits)
        built for kind with options; each one is built once (every change
        starts from the same version 1)."""
        name = "v%d%s%s_%s" % (version, "_" + change.replace(" ", "_") if edit else "", "".join(options), kind)
        if name not in built:
            source = os.path.join(folder, name + ".c")
            text = make_executables.generate_source(version)
            with open(source, "w") as f:
                f.write(edit(text) if edit else text)
            suffix, compiler, before, after = make_executables.KINDS[kind]
            target = os.path.join(folder, name + suffix)
            subprocess.run([compiler] + options + common + before + ["-o", target, source] + after, check=True)
            built[name] = target
        return built[name]

    pairs = []
    for change, edit, options1, options2 in HEAVY_CHANGES:
        for kind in HEAVY_KINDS:
            compiler = make_executables.KINDS[kind][1]
            if shutil.which(compiler) is None:
                print("skipped %s %s: needs %s" % (kind, change, compiler))
                continue
            pairs.append(("%s %s" % (kind, change), program(kind, 1, change, None, options1),
                          program(kind, 2, change, edit, options2)))
    return pairs


def stripped_pairs(work):
    pairs = []
    for name, arch in STRIPPED_PAIRS:
        inputs = (MINGW_DLL % (arch, "posix"), MINGW_DLL % (arch, "win32"))
        strip = "%s-w64-mingw32-strip" % arch
        if not all(os.path.exists(p) for p in inputs) or not shutil.which(strip):
            print("skipped %s: needs %s and the mingw libstdc++ DLLs" % (name, strip))
            continue
        outputs = [os.path.join(work, "%s-%s.dll" % (arch, variant)) for variant in ("posix", "win32")]
        for source, target in zip(inputs, outputs):
            subprocess.run([strip, "-o", target, source], check=True)
        pairs.append((name, outputs[0], outputs[1]))
    return pairs


def suite_versions(package):
    """(old, new): the newest version of the point release and of the security
    suite, lower one first; None when apt knows only one of them."""
    lines = subprocess.run(["apt-cache", "madison", package], capture_output=True, text=True).stdout.splitlines()
    newest = {}
    for line in lines:
        fields = [f.strip() for f in line.split("|")]
        if len(fields) < 3 or "Packages" not in fields[2]:
            continue
        suite = "security" if "-security" in fields[2] else ("point" if "-updates" not in fields[2] else None)
        if suite and (suite not in newest or newer_version(fields[1], newest[suite])):
            newest[suite] = fields[1]
    if len(newest) < 2 or newest["point"] == newest["security"]:
        return None
    a, b = newest["point"], newest["security"]
    return (b, a) if newer_version(a, b) else (a, b)


def newer_version(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


def unpacked(package, version, cache):
    """The folder holding package=version's files, downloaded and unpacked
    into the cache on first use."""
    folder = os.path.join(cache, "%s_%s" % (package, version.replace(":", "%3a")))
    if os.path.isdir(os.path.join(folder, "usr")):
        return folder
    downloads = os.path.join(cache, "debs")
    os.makedirs(downloads, exist_ok=True)
    before = set(os.listdir(downloads))
    subprocess.run(["apt-get", "download", "%s=%s" % (package, version)], cwd=downloads, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    debs = sorted(set(os.listdir(downloads)) - before) or \
        [f for f in os.listdir(downloads) if f.startswith(package + "_") and version.split(":")[-1] in f]
    subprocess.run(["dpkg-deb", "-x", os.path.join(downloads, debs[0]), folder + ".part"], check=True)
    os.rename(folder + ".part", folder)
    return folder


def shared_library(folder, name):
    """The named shared library below folder, or its largest one."""
    found = []
    for top, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(top, f)
            if not os.path.islink(path) and (f == name if name else ".so" in f):
                found.append((size_of(path), path))
    return max(found)[1] if found else None


def real_pairs(cache):
    pairs = []
    for package, library in REAL_PAIRS:
        versions = suite_versions(package)
        if not versions:
            print("skipped %s: apt lists no two versions of it in bookworm and bookworm-security" % package)
            continue
        old, new = (shared_library(unpacked(package, v, cache), library) for v in versions)
        if not old or not new:
            print("skipped %s: no shared library %s in it" % (package, library or ""))
            continue
        name = "%s %s" % (package, os.path.basename(new))
        if same_file(old, new):
            print("skipped %s: %s and %s carry the same library" % (name, versions[0], versions[1]))
            continue
        print("%s: %s -> %s" % (name, versions[0], versions[1]))
        pairs.append((name, old, new))
    return pairs


def print_real_ratios(rows):
    """The publishing goals per pair and over all pairs (sums of sizes and
    times; memory: the largest peaks)."""
    def ratios(r):
        return (r["ensemble"] / r["bsdiff"], r["make_time"] / max(r["bsdiff_time"], 0.01),
                r["make_mem"] / r["bsdiff_mem"], r["apply_time"] / max(r["bspatch_time"], 0.01))
    fmt = "%-40s" + " %12s" * (len(REAL_GOALS) + 1)
    print()
    print(fmt % (("ratios",) + tuple("%s/bsdiff" % g for g, _ in REAL_GOALS[:3]) + ("apply/bspatch", "apply MB x")))
    print(fmt % (("goal",) + tuple("<= %.2f" % v for _, v in REAL_GOALS) + ("",)))
    for r in rows:
        print(fmt % ((r["name"],) + tuple("%.3f" % x for x in ratios(r)) +
                     ("%.2f" % (r["apply_mem"] / r["bspatch_mem"]),)))
    total = {k: sum(r[k] for r in rows) for k in ("ensemble", "bsdiff", "make_time", "bsdiff_time",
                                                  "apply_time", "bspatch_time")}
    for k in ("make_mem", "bsdiff_mem", "apply_mem", "bspatch_mem"):
        total[k] = max(r[k] for r in rows)
    print(fmt % (("all real pairs",) + tuple("%.3f" % x for x in ratios(total)) +
                 ("%.2f" % (total["apply_mem"] / total["bspatch_mem"]),)))


def print_total(fmt, label, rows):
    total = {k: sum(r[k] for r in rows) for k in ("new", "ensemble", "bsdiff", "xdelta3", "zstd", "xz", "best")}
    print(fmt % (label, total["new"], total["ensemble"], total["bsdiff"], total["xdelta3"], total["zstd"],
                 total["xz"], "%.3f" % (total["ensemble"] / total["best"]), "", "", "", "", "", "", "", "", "", ""))
    return total


def main():
    args = sys.argv[1:]
    real = "--real" in args
    cache = os.path.expanduser("~/.cache/vm3-real-pairs")
    if "--cache" in args:
        cache = os.path.abspath(args[args.index("--cache") + 1])
        del args[args.index("--cache"):args.index("--cache") + 2]
    large = [] if "--small" in args else LARGE_PAIRS
    args = [a for a in args if a not in ("--small", "--real")]
    build = args[0] if args else os.path.join(ROOT, "build")
    tool = os.path.join(build, "patching", "vm3patch")
    rows = []
    with tempfile.TemporaryDirectory() as work:
        if real:
            code, heavy, pairs = [], [], real_pairs(cache)
        else:
            code = test_program_pairs(work) + stripped_pairs(work)
            heavy = heavily_changed_pairs(work)
            pairs = code + [p for p in large if os.path.exists(p[1]) and os.path.exists(p[2])] + heavy
        for name, old, new in pairs:
            rows.append(measure(tool, name, old, new, work))
            rows[-1]["code"] = (name, old, new) in code
            rows[-1]["heavy"] = (name, old, new) in heavy

    header = ("pair", "new", "ensemble", "bsdiff", "xdelta3", "zstd", "xz -9e", "ens/best",
              "make s", "bsdiff s", "time x", "make MB", "bsdiff MB", "mem x", "apply s", "bspatch s",
              "apply MB", "bspatch MB")
    width = max([16] + [len(r["name"]) for r in rows])
    fmt = "%-" + str(width) + "s %10s %9s %9s %9s %9s %9s %8s %7s %8s %6s %7s %9s %5s %7s %9s %8s %10s"
    print(fmt % header)
    for r in rows:
        print(fmt % (r["name"], r["new"], r["ensemble"], r["bsdiff"], r["xdelta3"], r["zstd"], r["xz"],
                     "%.3f" % (r["ensemble"] / r["best"]),
                     "%.2f" % r["make_time"], "%.2f" % r["bsdiff_time"], "%.2f" % (r["make_time"] / max(r["bsdiff_time"], 0.01)),
                     "%.0f" % (r["make_mem"] / 1024), "%.0f" % (r["bsdiff_mem"] / 1024),
                     "%.2f" % (r["make_mem"] / r["bsdiff_mem"]),
                     "%.2f" % r["apply_time"], "%.2f" % r["bspatch_time"],
                     "%.0f" % (r["apply_mem"] / 1024), "%.0f" % (r["bspatch_mem"] / 1024)))
    total = print_total(fmt, "total", [r for r in rows if not r["heavy"]])
    totals = [("all pairs", total)]
    if real:
        print_real_ratios(rows)
    else:
        totals.append(("code-only pairs", print_total(fmt, "code total", [r for r in rows if r["code"]])))
        heavy_rows = [r for r in rows if r["heavy"]]
        if heavy_rows:
            totals.append(("heavily changed pairs", print_total(fmt, "heavy total", heavy_rows)))
    for label, t in totals:
        best_tool = min(("bsdiff", "xdelta3", "zstd"), key=lambda k: t[k])
        goal = "" if label.startswith("heavily") else " (goal: at most 0.5)"
        print("%s: ensemble total / best reference total (%s): %.3f, / best per pair: %.3f%s" %
              (label, best_tool, t["ensemble"] / t[best_tool], t["ensemble"] / t["best"], goal))
    worse = [r["name"] for r in rows if r["ensemble"] > r["best"]]
    print("pairs larger than the best reference: %s" % (", ".join(worse) if worse else "none"))


if __name__ == "__main__":
    main()
