#!/bin/sh
# Writes the seed inputs of the lzma_decoders fuzz target into
# tests/fuzz/corpus/lzma_decoders/seed-* (the layout is in lzma_decoders_fuzz.cpp): streams made
# by stubpack's encoder (build/bench/bench_make_lzma: no end marker) and by Python's lzma module
# (raw LZMA1 with an end marker, other lc, lp and pb), whole and spoilt: cut short, a byte
# changed, bytes behind the end, UnpackedSize one too small or too large, refused properties,
# a dictionary smaller than the program. The same tools give the same bytes.
# Usage: tests/fuzz/make-lzma-seeds.sh [path to bench_make_lzma]
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MAKE_LZMA=${1:-$ROOT/build/bench/bench_make_lzma}
OUT=$ROOT/tests/fuzz/corpus/lzma_decoders
[ -x "$MAKE_LZMA" ] || { echo "make-lzma-seeds: no $MAKE_LZMA (make host builds it)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT"
rm -f "$OUT"/seed-*

# A program-like mixture: text, counting records and pseudo-random bytes, 48,000 bytes.
python3 - "$WORK/program.bin" <<'PY'
import random, sys
rng = random.Random(19)
data = bytearray()
while len(data) < 48000:
    kind = rng.random()
    if kind < 0.4:
        data += b"MZ setup program %d text line\r\n" % rng.randrange(100)
    elif kind < 0.7:
        data += b"%06d,%08x,OK;" % (len(data), rng.randrange(1 << 32))
    else:
        data += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
open(sys.argv[1], "wb").write(bytes(data[:48000]))
PY
"$MAKE_LZMA" --preset 6 "$WORK/plain.lzma" "$WORK/program.bin" >/dev/null
"$MAKE_LZMA" --preset 1 --dict 4096 "$WORK/small-dict.lzma" "$WORK/program.bin" >/dev/null
"$MAKE_LZMA" --format lzma2 --preset 6 "$WORK/plain2.lzma" "$WORK/program.bin" >/dev/null

python3 - "$WORK" "$OUT" <<'PY'
import lzma, random, struct, sys
work, out = sys.argv[1], sys.argv[2]
program = open(f"{work}/program.bin", "rb").read()

def seed(name, properties, unpacked, stream, pieces=(3, 3, 7, 0)):
    data = properties + struct.pack("<I", unpacked)[:3] + bytes(pieces) + stream
    open(f"{out}/seed-{name}", "wb").write(data)

def alone(path):  # a .lzma file: properties, 64-bit size, stream
    data = open(path, "rb").read()
    return data[:5], struct.unpack("<Q", data[5:13])[0], data[13:]

def marked(lc, lp, pb, dict_size, payload):  # raw LZMA1 with an end marker
    stream = lzma.compress(payload, format=lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}])
    properties = bytes([(pb * 5 + lp) * 9 + lc]) + struct.pack("<I", dict_size)
    return properties, stream

props, size, stream = alone(f"{work}/plain.lzma")
seed("plain", props, size, stream)
seed("plain-big-pieces", props, size, stream, (255, 255, 255, 255))
seed("plain-cut-short", props, size, stream[:-9])
seed("plain-byte-changed", props, size, stream[:200] + bytes([stream[200] ^ 0x40]) + stream[201:])
seed("plain-bytes-behind", props, size, stream + b"\x00\x11\x22\x33" * 8)
seed("plain-size-one-less", props, size - 1, stream)
seed("plain-size-one-more", props, size + 1, stream)
seed("plain-empty-program", props, 0, b"")
seed("plain-first-byte-not-zero", props, size, b"\x01" + stream[1:])
seed("lc-plus-lp-above-4", bytes([(2 * 5 + 1) * 9 + 4]) + props[1:], size, stream)
seed("properties-byte-225", bytes([225]) + props[1:], size, stream)
seed("dictionary-2-gib", props[:1] + struct.pack("<I", 1 << 31), size, stream)
props, size, stream = alone(f"{work}/small-dict.lzma")
seed("dictionary-4096", props, size, stream)
seed("dictionary-4097", props[:1] + struct.pack("<I", 4097), size, stream)

props, stream = marked(0, 2, 0, 1 << 16, program)
seed("marker-lc0-lp2-pb0", props, len(program), stream)
seed("marker-size-one-less", props, len(program) - 1, stream)
seed("marker-size-one-more", props, len(program) + 1, stream)
seed("marker-cut-in-marker", props, len(program), stream[:-2])
props, stream = marked(4, 0, 4, 1 << 20, program[:5000])
seed("marker-lc4-pb4", props, 5000, stream, (0, 0, 0, 0))

# LZMA2 (properties byte 255): stubpack's stream, and liblzma's with stored chunks of noise.
props, size, stream = alone(f"{work}/plain2.lzma")
assert props[0] == 0xFF
seed("lzma2-plain", props, size, stream)
seed("lzma2-small-pieces", props, size, stream, (0, 0, 0, 0))
seed("lzma2-cut-short", props, size, stream[:-9])
seed("lzma2-no-end-byte", props, size, stream[:-1])
seed("lzma2-byte-behind", props, size, stream + b"\x00")
seed("lzma2-size-one-less", props, size - 1, stream)
seed("lzma2-size-one-more", props, size + 1, stream)
seed("lzma2-control-3", props, size, b"\x03" + stream[1:])
seed("lzma2-no-dictionary-reset", props, size, bytes([0xC0 | (stream[0] & 0x1F)]) + stream[1:])
seed("lzma2-empty", props, 0, b"\x00")
seed("lzma2-dictionary-2-gib", props[:1] + struct.pack("<I", 1 << 31), size, stream)
noise = random.Random(5).randbytes(70000)
stored = lzma.compress(program[:20000] + noise, format=lzma.FORMAT_RAW, filters=[
    {"id": lzma.FILTER_LZMA2, "dict_size": 1 << 16, "preset": 6}])
seed("lzma2-stored-noise", b"\xff" + struct.pack("<I", 1 << 16), 90000, stored)
seed("lzma2-stored-noise-pieces", b"\xff" + struct.pack("<I", 1 << 16), 90000, stored,
     (62, 1, 40, 3))
PY
echo "make-lzma-seeds: $(ls "$OUT" | wc -l) inputs in $OUT"
