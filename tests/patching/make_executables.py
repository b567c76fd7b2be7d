#!/usr/bin/env python3
"""Builds the real executables the patching tests read.

Two versions of one generated C program are compiled for every executable kind
the readers handle. Version 2 edits a few functions, adds some and removes
others, and the tables change with them, so that code and data move and
addresses shift the way they do between releases.

Usage: make_executables.py OUTPUT_DIR

Writes OUTPUT_DIR/<kind>_v1<suffix> and <kind>_v2<suffix> and the manifest OUTPUT_DIR/executables.txt
with one line per kind: "<kind> ok <v1 file> <v2 file>" or "<kind> missing <reason>". A missing
compiler never fails the build; the tests skip that kind and say why.
"""
import os
import random
import shutil
import subprocess
import sys

FUNCTIONS = 96


def functions_of(version):
    """(name, stable number) of every function, in source order. Version 2
    adds a function after every 37th, drops every 29th from the 13th on and
    keeps all others, so that code and data move the way they do between
    releases."""
    functions = []
    for i in range(FUNCTIONS):
        if not (version == 2 and i % 29 == 13):
            functions.append(("f%d" % i, i))
        if version == 2 and i % 37 == 5:
            functions.append(("g%d" % i, FUNCTIONS + i))
    return functions


def callee(numbers, wanted):
    """The function called in place of number `wanted`: itself, or the next
    one that this version still has."""
    live = sorted(numbers)
    for n in live:
        if n >= wanted:
            return n
    return live[0]


def generate_source(version):
    functions = functions_of(version)
    names = [name for name, _ in functions]
    name_of = {number: name for name, number in functions}
    out = ["/* generated: version %d */" % version,
           "#define NOINLINE __attribute__((noinline))",
           "typedef int (*handler)(int);",
           "int counters[64];",
           "int scratch[%d];" % (FUNCTIONS + 8)]
    for n in names:
        out.append("int %s(int x);" % n)
    strings = ["\"%s-%d\"" % (n, version if n.endswith("7") else 1) for n in names]
    out.append("const char *const names[] = {%s};" % ", ".join(strings))
    out.append("handler table[] = {%s};" % ", ".join(names))
    out.append("const handler rotable[] = {%s};" % ", ".join(reversed(names)))
    for n, number in functions:
        # Every function's content depends on its own number only: an edit
        # elsewhere leaves it as it was, apart from the addresses it uses.
        rng = random.Random(20240611 * 1000 + number)
        k = rng.randrange(1000)
        edited = version == 2 and number % 11 == 3
        delta = 1 if edited else 0
        callee1 = name_of[callee(name_of, (number * 7 + 3) % FUNCTIONS)]
        callee2 = name_of[callee(name_of, (number * 13 + 5) % FUNCTIONS)]
        body = [
            "NOINLINE int %s(int x) {" % n,
            "  int r = x ^ %d;" % (k + delta),
            "  counters[(x + %d) & 63] += r;" % (number % 64),
            "  if (x > %d) r += scratch[%d];" % (k % 97, number % FUNCTIONS),
            "  else if (x < -%d) r -= %d;" % (k % 13, k % 29 + delta),
            "  switch ((x + r) & 15) {",
        ]
        for c in range(12):
            body.append("  case %d: r = r * %d + %d; break;" % (c, c + 3, (k * c + delta) % 251))
        if edited and number % 2:
            body.append("  case 12: r = r * 7 + counters[%d] - %s(x - 2); break;" % (number % 64, callee2))
        body += [
            "  default: r = -r; break;",
            "  }",
            "  if (x > 0 && x < 4 && (r & 1)) r += %s(x - 1);" % callee1,
            "  if (x > 0 && x < 3 && (r & 2)) r += table[(r & 0x7fff) %% %d](x - 1);" % FUNCTIONS,
            "  if (x == 1) r += %s(0) + names[%d][0];" % (callee2, number % 90),
            "  for (int i = 0; i < (x & 7); ++i) r = (r << 1) ^ scratch[i];",
            "  return r;",
            "}",
        ]
        out += body
    out += [
        "int run_all(int x) {",
        "  int s = 0;",
        "  for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); ++i) s += table[i](x) + rotable[i](x);",
        "  return s;",
        "}",
        "#ifdef WITH_CTOR",
        "/* a start-up function: its relocation comes before the tables' */",
        "__attribute__((constructor)) static void start_up(void) { counters[0] = 1; }",
        "#endif",
        "#ifdef WITH_MAIN",
        "int main(int argc, char **argv) { (void)argv; return run_all(argc) & 1; }",
        "#endif",
        ""]
    return "\n".join(out)


# libSystem text stub: the i386 Mach-O linker wants the stub binder resolved.
LIBSYSTEM_TBD = """--- !tapi-tbd-v3
archs:           [ i386, x86_64 ]
platform:        macosx
install-name:    /usr/lib/libSystem.B.dylib
current-version: 1281
exports:
  - archs:       [ i386, x86_64 ]
    symbols:     [ dyld_stub_binder ]
...
"""

COMMON = ["-O1", "-fno-inline-functions", "-fno-strict-aliasing", "-w"]

# kind -> (file suffix, compiler, arguments before the source, arguments after it)
KINDS = {
    "elf32x86": ("", "gcc", ["-m32", "-fPIE", "-pie", "-DWITH_MAIN"], []),
    "elf64x64": (".so", "gcc", ["-fPIC", "-shared"], []),
    "elf32arm": (".so", "arm-linux-gnueabihf-gcc", ["-marm", "-fPIC", "-shared", "-nostdlib"], []),
    "elf32thumb": (".so", "arm-linux-gnueabihf-gcc", ["-mthumb", "-fPIC", "-shared", "-nostdlib", "-DWITH_CTOR"], []),
    "pe32": (".dll", "i686-w64-mingw32-gcc", ["-shared", "-Wl,--dynamicbase"], []),
    "pe64": (".dll", "x86_64-w64-mingw32-gcc", ["-shared", "-Wl,--dynamicbase"], []),
    "macho64": (".dylib", "clang", ["--target=x86_64-apple-macos10.12", "-nostdlib", "-dynamiclib",
                          "-fuse-ld=lld"], []),
    "macho32": (".dylib", "clang", ["--target=i386-apple-macos10.12", "-nostdlib", "-dynamiclib",
                          "-fno-asynchronous-unwind-tables", "-fno-unwind-tables",
                          "-fuse-ld=/usr/bin/ld64.lld.darwinold-13"], ["@TBD@"]),
}


def build(outdir):
    os.makedirs(outdir, exist_ok=True)
    sources = {}
    for version in (1, 2):
        path = os.path.join(outdir, "program_v%d.c" % version)
        with open(path, "w") as f:
            f.write(generate_source(version))
        sources[version] = path
    tbd = os.path.join(outdir, "libSystem.tbd")
    with open(tbd, "w") as f:
        f.write(LIBSYSTEM_TBD)

    manifest = []
    for kind, (suffix, compiler, before, after) in KINDS.items():
        if shutil.which(compiler) is None:
            manifest.append("%s missing compiler %s not found" % (kind, compiler))
            continue
        linker = next((a.split("=", 1)[1] for a in before if a.startswith("-fuse-ld=/")), None)
        if linker and not os.path.exists(linker):
            manifest.append("%s missing linker %s not found" % (kind, linker))
            continue
        failure = None
        for version in (1, 2):
            target = os.path.join(outdir, "%s_v%d%s" % (kind, version, suffix))
            tail = [tbd if a == "@TBD@" else a for a in after]
            cmd = [compiler] + COMMON + before + ["-o", target, sources[version]] + tail
            proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if proc.returncode != 0:
                failure = "%s failed: %s" % (" ".join(cmd), proc.stdout.strip().replace("\n", " | "))
                break
        manifest.append("%s ok %s_v1%s %s_v2%s" % (kind, kind, suffix, kind, suffix) if failure is None else "%s missing %s" % (kind, failure))

    with open(os.path.join(outdir, "executables.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build(sys.argv[1])
