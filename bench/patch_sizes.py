#!/usr/bin/env python3
"""Ensemble patches against the reference tools, in one run.

For every pair (version 1 and 2 of the test program for each executable kind
the readers handle, built by tests/patching/make_executables.py, the two
threading variants of mingw's libstdc++ DLL, about 20 MB each and mostly debug
data, and the same DLLs stripped of it for i686 and x86_64) it prints the
size of `vm3patch make-patch`'s patch beside bsdiff, xdelta3 -9 -S lzma,
zstd -19 --patch-from and xz -9e of the new file, make-patch time and peak
memory against bsdiff's, and apply time against bspatch's, then two totals:
over all pairs, and over the code-only pairs (test programs and stripped
DLLs), where the debug data cannot hide how well code is patched.

Usage: bench/patch_sizes.py [--small] [BUILD_DIR]   (default: build; --small
leaves out the large unstripped pair)
Needs: bsdiff, xdelta3, zstd, xz-utils, mingw-w64 (scripts/setup.sh).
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


def measure(tool, name, old, new, work):
    out = lambda suffix: os.path.join(work, name.replace(" ", "_") + suffix)
    row = {"name": name, "new": size_of(new)}
    row["make_time"], row["make_mem"] = timed([tool, "make-patch", old, new, out(".patch")])
    row["ensemble"] = size_of(out(".patch"))
    row["apply_time"], _ = timed([tool, "apply", old, out(".patch"), out(".applied")])
    assert open(out(".applied"), "rb").read() == open(new, "rb").read(), name
    row["bsdiff_time"], row["bsdiff_mem"] = timed(["bsdiff", old, new, out(".bsdiff")])
    row["bsdiff"] = size_of(out(".bsdiff"))
    row["bspatch_time"], _ = timed(["bspatch", old, out(".bspatched"), out(".bsdiff")])
    timed(["xdelta3", "-f", "-e", "-9", "-S", "lzma", "-s", old, new, out(".xdelta")])
    row["xdelta3"] = size_of(out(".xdelta"))
    timed(["zstd", "-q", "-f", "-19", "--patch-from=" + old, new, "-o", out(".zst")])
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


def print_total(fmt, label, rows):
    total = {k: sum(r[k] for r in rows) for k in ("new", "ensemble", "bsdiff", "xdelta3", "zstd", "xz", "best")}
    print(fmt % (label, total["new"], total["ensemble"], total["bsdiff"], total["xdelta3"], total["zstd"],
                 total["xz"], "%.3f" % (total["ensemble"] / total["best"]), "", "", "", "", "", "", "", ""))
    return total


def main():
    args = [a for a in sys.argv[1:] if a != "--small"]
    large = [] if "--small" in sys.argv[1:] else LARGE_PAIRS
    build = args[0] if args else os.path.join(ROOT, "build")
    tool = os.path.join(build, "patching", "vm3patch")
    rows = []
    with tempfile.TemporaryDirectory() as work:
        code = test_program_pairs(work) + stripped_pairs(work)
        pairs = code + [p for p in large if os.path.exists(p[1]) and os.path.exists(p[2])]
        for name, old, new in pairs:
            rows.append(measure(tool, name, old, new, work))
            rows[-1]["code"] = (name, old, new) in code

    header = ("pair", "new", "ensemble", "bsdiff", "xdelta3", "zstd", "xz -9e", "ens/best",
              "make s", "bsdiff s", "time x", "make MB", "bsdiff MB", "mem x", "apply s", "bspatch s")
    fmt = "%-16s %10s %9s %9s %9s %9s %9s %8s %7s %8s %6s %7s %9s %5s %7s %9s"
    print(fmt % header)
    for r in rows:
        print(fmt % (r["name"], r["new"], r["ensemble"], r["bsdiff"], r["xdelta3"], r["zstd"], r["xz"],
                     "%.3f" % (r["ensemble"] / r["best"]),
                     "%.2f" % r["make_time"], "%.2f" % r["bsdiff_time"], "%.2f" % (r["make_time"] / max(r["bsdiff_time"], 0.01)),
                     "%.0f" % (r["make_mem"] / 1024), "%.0f" % (r["bsdiff_mem"] / 1024),
                     "%.2f" % (r["make_mem"] / r["bsdiff_mem"]),
                     "%.2f" % r["apply_time"], "%.2f" % r["bspatch_time"]))
    total = print_total(fmt, "total", rows)
    code_total = print_total(fmt, "code total", [r for r in rows if r["code"]])
    for label, t in (("all pairs", total), ("code-only pairs", code_total)):
        best_tool = min(("bsdiff", "xdelta3", "zstd"), key=lambda k: t[k])
        print("%s: ensemble total / best reference total (%s): %.3f, / best per pair: %.3f (goal: at most 0.5)" %
              (label, best_tool, t["ensemble"] / t[best_tool], t["ensemble"] / t["best"]))
    worse = [r["name"] for r in rows if r["ensemble"] > r["best"]]
    print("pairs larger than the best reference: %s" % (", ".join(worse) if worse else "none"))


if __name__ == "__main__":
    main()
