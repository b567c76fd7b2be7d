#!/usr/bin/env python3
"""Writes a small seed corpus for each patching fuzz target.

    scripts/fuzz-seeds.py OUT_DIR

Creates OUT_DIR/<target>/ with valid and slightly broken inputs, built here
so that no binary file lives in the repository.
"""
import lzma
import os
import sys


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def svarint(v):
    return varint(((v << 1) ^ (v >> 31)) & 0xFFFFFFFF)


def stream_set(streams):
    return (varint(20090218) + varint(len(streams)) + b"".join(varint(len(s)) for s in streams)
            + b"".join(streams))


def lzma2_block(data):
    raw = lzma.compress(data, format=lzma.FORMAT_RAW,
                        filters=[{"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": 1 << 16}])
    return bytes([16]) + varint(len(data)) + raw  # properties 16: 64 KiB


def difference(method, new_size, triples, diff, extra):
    control = b"".join(svarint(v) for t in triples for v in t)
    plain = varint(len(control)) + varint(len(diff)) + varint(len(extra)) + control + diff + extra
    if method == 0:
        body = plain
    elif method == 1:
        body = lzma2_block(control) + lzma2_block(diff) + lzma2_block(extra)
    else:
        body = lzma2_block(plain)
    return bytes([method]) + varint(new_size) + body


def copy_program(data):
    streams = [varint(0x400000) + varint(1) + varint(0), b"\x02\x00\x01",
               varint(len(data)) + data, b"\x00", b"\x00", b"\x00", b"\x00",
               b"\x01" + varint(len(data)), b"", b""]
    return stream_set(streams)


def program(image_base, origins, ops, copy_counts, copy_bytes, abs32_ix, rel32_ix, abs32, rel32):
    def array(values):
        return varint(len(values)) + b"".join(varint(v) for v in values)

    def deltas(values):
        prev, out = 0, []
        for v in values:
            out.append((v - prev) & 0xFFFFFFFF)
            prev = v
        return array(out)

    return stream_set([varint(image_base) + array(origins), array(ops),
                       varint(len(copy_bytes)) + copy_bytes, array(abs32_ix), array(rel32_ix),
                       deltas(abs32), deltas(rel32), array(copy_counts), b"", b""])


def crc_complement(data):
    import zlib
    return zlib.crc32(data) ^ 0xFFFFFFFF


def container(directive, payload, decoded):
    return varint(132781929) + varint(crc_complement(decoded)) + varint(directive) + lzma2_block(payload)


def seeds():
    old = b"ABCDEFGH" * 4
    new = b"DEFxyAB"
    triples = [(0, 0, 2), (3, 2, -5), (2, 0, 0)]
    diffs = {m: difference(m, 7, triples, b"\x01\x01\x01\x00\x00", b"xy") for m in (0, 1, 2)}

    def diff_input(flags, old_data, diff):
        return bytes([flags]) + len(old_data).to_bytes(2, "little") + old_data + diff

    header = b"VMDIFF10" + varint(crc_complement(new))
    yield "difference", "method0", diff_input(0, old, diffs[0])
    yield "difference", "method1", diff_input(0, old, diffs[1])
    yield "difference", "method2", diff_input(0, old, diffs[2])
    yield "difference", "header", diff_input(1, old, header + diffs[0])
    yield "difference", "short-control", diff_input(0, old, difference(0, 9, triples, b"\x01" * 5, b"xy"))

    text = b"plain container payload " * 40
    prog_a, prog_b = b"alpha-code", b"beta-code"
    diff = difference(0, 15, [(0, 0, 10), (9, 1, -19), (5, 0, 0)], b"\x00" * 9 + b"\x01" * 5, b"+")
    dis = stream_set([copy_program(prog_a), copy_program(prog_b), diff])
    yield "container", "plain", container(1, text, text)
    yield "container", "disassembled", container(2, dis, b"beta-code+bmqib")
    yield "container", "directive3", varint(132781929) + varint(0) + varint(3)
    # 0xFF, directive, plain payload: the fuzz target compresses it itself.
    yield "container", "wrapped-disassembled", b"\xff\x02" + dis
    yield "container", "wrapped-plain", b"\xff\x01" + text[:64]

    yield "program", "copy", copy_program(b"just bytes")
    # origin, copy, abs32, rel32, ARM branch, PE table, single byte, abs32
    yield "program", "pe", program(0x400000, [0x1000, 0x2ffc], [0, 1, 4, 3, 0x30EA, 5, 2, 0, 4],
                                   [3], b"\x55\x89\xe5\xc3", [1, 0], [0, 1],
                                   [0x1000, 0x2010], [0x1000, 0x1100])
    # ELF tables: x86 then (a second table fails) ARM; Thumb branches
    yield "program", "elf", program(0, [0x8000, 0x3000, 0x1000], [0, 6, 0x10D0, 0x4400, 0, 4, 0, 4],
                                    [], b"", [0, 0], [0, 1], [0x2000], [0x8000, 0x8100])
    yield "program", "two-elf-tables", program(0, [], [6, 7], [], b"", [], [], [], [])
    yield "program", "unused-byte", program(0, [], [2], [], b"ab", [], [], [], [])

    yield "streamset", "empty", stream_set([])
    yield "streamset", "three", stream_set([b"a", b"bc", b""])
    child = [b"c0", b"", b"c2"]
    child2 = [b"", b"d1"]
    nested = [varint(3) + b"".join(varint(len(s)) for s in child) + child[0]
              + varint(2) + b"".join(varint(len(s)) for s in child2) + child2[0],
              child[1] + child2[1], child[2]] + [b""] * 7
    yield "streamset", "nested", stream_set(nested)


def main():
    out = sys.argv[1]
    for target, name, data in seeds():
        os.makedirs(os.path.join(out, target), exist_ok=True)
        with open(os.path.join(out, target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
