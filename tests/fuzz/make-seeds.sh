#!/bin/sh
# Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/seed-*:
#   main_sequence  packages made by stubpack (build/stubpack, from a stand-in loader image and
#                  generated setup programs), each behind the four bytes that set up the machine
#                  (see main_sequence_fuzz.cpp)
#   command_line   UTF-16LE command lines: the splitting rules' cases
#   version_gate   version numbers, registry values, SupportedSystems, ranges and a text
#                  (see version_gate_fuzz.cpp)
#   lzma_encoder   encoder settings and programs: text, noise, zeros, repeats from beyond the
#                  window, nothing (see lzma_encoder_fuzz.cpp)
# The same stubpack gives the same bytes. Inputs the fuzzers found and kept (other names) are
# left alone. Usage: tests/fuzz/make-seeds.sh [path to stubpack]
set -eu

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
STUBPACK=${1:-$ROOT/build/stubpack}
CORPUS=$ROOT/tests/fuzz/corpus
[ -x "$STUBPACK" ] || { echo "make-seeds: no stubpack at $STUBPACK (make host builds it)" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$CORPUS/main_sequence" "$CORPUS/command_line" "$CORPUS/version_gate" \
    "$CORPUS/lzma_encoder"
rm -f "$CORPUS"/*/seed-*

# The stand-in loader and the setup programs.
python3 - "$WORK" <<'EOF'
import sys, random
work = sys.argv[1]
image = bytearray(1024)
image[0:2] = b"MZ"
image[60:64] = (256).to_bytes(4, "little")
image[256:260] = b"PE\0\0"
image[256 + 24:256 + 26] = (0x10B).to_bytes(2, "little")
open(f"{work}/loader.exe", "wb").write(image)
for name, size, seed in (("setup32.exe", 1800, 32), ("setup64.exe", 2600, 64), ("tiny.exe", 40, 7)):
    rng = random.Random(seed)
    data = bytearray()
    while len(data) < size:
        data += bytes(rng.randrange(256) for _ in range(24)) if rng.random() < 0.3 else b"MZ setup program 1.0 "
    open(f"{work}/{name}", "wb").write(bytes(data[:size]))
open(f"{work}/appended.bin", "wb").write(bytes(range(64)))
EOF

pack() {  # pack NAME OPTIONS...
    name=$1
    shift
    "$STUBPACK" build -o "$WORK/$name.exe" --loader "$WORK/loader.exe" --preset 1 --dict 64K "$@" >/dev/null
}
W="--wrong-arch-text"
U="--unsupported-text"
pack both --setup32 "$WORK/setup32.exe" --setup64 "$WORK/setup64.exe" \
    $W "Needs 64-bit Windows. %USER%" $U "%USER% is not supported (%user%, %User%)." \
    --append "$WORK/appended.bin"
pack refuses64 --setup32 "$WORK/setup32.exe" --refuse-64bit --detached \
    $W "Not for 64-bit Windows." $U "%USER%: no."
pack only64 --setup64 "$WORK/setup64.exe" --systems win2000,winxp,win10 \
    --win10-releases 1607-2004 --elevation 1 $W "64-bit only" $U "Not on %USER%"
pack marked --setup32 "$WORK/tiny.exe" --setup64 "$WORK/setup32.exe" --end-marker \
    --lc 0 --lp 2 --pb 0 --crc-cover all --append "$WORK/appended.bin" $U "%user%"
pack plain32 --setup32 "$WORK/setup32.exe" --elevation 0 --systems win95,win98,winme,winnt4,win2000,winlater

# seed NAME PACKAGE C0 C1 C2 C3: the machine bytes in hex, then the package.
seed() {
    printf "\\$(printf %o "0x$3")\\$(printf %o "0x$4")\\$(printf %o "0x$5")\\$(printf %o "0x$6")" \
        >"$CORPUS/main_sequence/seed-$1"
    cat "$WORK/$2.exe" >>"$CORPUS/main_sequence/seed-$1"
}
# Byte 1: version index 0x0D is Windows 10, 0x06 XP, 0x05 2000, 0x09 7, 0x0F 11.0, 0x00 no answer;
# 0x10 makes it 64-bit, 0x40 an administrator.
seed both-win10-x64 both 03 1D 00 00
seed both-xp-quoted-params both 03 06 05 07
seed both-admin-silent-temp both 03 5D 03 00
seed both-20h2 both 03 1D 08 00
seed both-mapped-own-folder both 43 1D 84 00
seed both-declined both 13 1D 00 00
seed both-no-exit-code both 03 1D 40 00
seed both-x64-switch-32 both 03 1D 01 00
seed both-x64-not-switch-32 both 03 1D 07 00
seed refuses64-on-x64 refuses64 03 1D 00 00
seed refuses64-detached-xp refuses64 03 06 00 00
seed only64-1709 only64 03 1D 20 00
seed only64-22h2 only64 03 1D 18 00
seed only64-win2000 only64 03 95 00 00
seed marked-silent marked 03 1D 02 00
seed marked-disk-full marked 07 09 00 00
seed plain32-missing-folder plain32 03 0F 06 00
seed plain32-no-version plain32 03 00 07 00
seed plain32-win2000-sp2 plain32 03 05 00 00

# The command lines, as UTF-16LE.
python3 - "$CORPUS/command_line" <<'EOF'
import sys
out = sys.argv[1]
q, t = '"', "\t"
lines = {
    "switches-and-quoted-folder": f"pkg.exe /s /temp {q}C:\\My Files{q}",
    "backslash-before-quote": f"pkg.exe {q}C:\\dir\\{q} /s",
    "quotes-inside": f"pkg.exe a{q}b c{q}d",
    "empty-quotes-inside": f"pkg.exe a{q}{q}b",
    "empty-quoted-parameters": f"pkg.exe {q}{q} /s {q}{q}",
    "unclosed-quote": f"pkg.exe /temp {q}C:\\My Files",
    "lone-quote-at-end": f"pkg.exe x {q}",
    "tab-separates": f"pkg.exe x{t}y",
    "control-characters-separate": "pkg.exe x\ry\nz\x1fw\x01v",
    "quoted-tab": f"pkg.exe {q}x{t}y{q}",
    "empty": "",
    "only-whitespace": " \t\r\n\x01 ",
    "quoted-name-absorbs": f"{q}C:\\dir\\setup.exe{q}/s",
    "unquoted-name-with-space": "C:\\Program Files\\pkg.exe /32",
    "two-temps": "pkg.exe /temp D:\\A /temp D:\\B",
    "temp-in-capitals": "pkg.exe /TEMP D:\\X y",
    "last-temp": "pkg.exe /temp D:\\A /temp",
    "not-switches": f"pkg.exe /silent:yes -s {q}/s {q} /SILENT /Temp",
    "nul-inside": "pkg.exe a\x00b c",
    "no-break-space": "pkg.exe a\u00a0b /32",
}
for name, text in lines.items():
    open(f"{out}/seed-{name}", "wb").write(text.encode("utf-16-le"))
EOF

# The version gate's inputs.
python3 - "$CORPUS/version_gate" <<'EOF'
import sys, struct
out = sys.argv[1]
def record(name, platform, major, minor, sp=0, flags=0, systems=0x80000000000007E0,
           low=1507, high=9999, display=b"", release=b"", text="%USER% is not supported (%user%, %User%)."):
    data = struct.pack("<IIIHB", platform, major, minor, sp, flags)
    data += struct.pack("<QHH", systems, low, high)
    data += bytes([len(display), len(release)]) + display + release + text.encode("utf-16-le")
    open(f"{out}/seed-{name}", "wb").write(data)
u = lambda s: s.encode("utf-16-le")
DV, RID = 0x08, 0x10
for name, (major, minor) in {"xp": (5, 1), "2003": (5, 2), "vista": (6, 0), "8.1": (6, 3),
                             "6.4": (6, 4), "10.1": (10, 1), "11.0": (11, 0), "7.0": (7, 0),
                             "2000": (5, 0)}.items():
    record(name, 2, major, minor)
record("98", 1, 4, 10)
record("98-supported", 1, 4, 10, systems=0x02)
record("me-supported", 1, 4, 90, systems=0x04)
record("95-supported", 1, 4, 3, systems=0x01)
record("nt4-on-95-bit", 2, 4, 0, systems=0x01)
record("nt4", 2, 4, 7, systems=0x08)
record("2000-sp3", 2, 5, 0, sp=3, systems=0x10)
record("2000-no-sp", 2, 5, 0, sp=0, systems=0x10)
record("2000-sp4", 2, 5, 0, sp=4, systems=0x10)
record("2000-with-95", 2, 5, 0, sp=0, systems=0x11)
record("2000-extended-fails", 2, 5, 0, flags=0x02, systems=0x10)
record("query-fails", 2, 10, 0, flags=0x01)
record("20h2-refused", 2, 10, 0, flags=DV, high=2004, display=u("20H2"))
record("20h2-passes", 2, 10, 0, flags=DV, high=2009, display=u("20H2"))
record("21h1", 2, 10, 0, flags=DV, high=2009, display=u("21H1"))
record("22h2-open-ended", 2, 10, 0, flags=DV, low=4000, display=u("22H2"))
record("22h2-refused", 2, 10, 0, flags=DV, high=2105, display=u("22H2"))
record("lower-case-h", 2, 10, 0, flags=DV, high=2105, display=u("20h2"))
record("release-1709", 2, 10, 0, flags=RID, low=1803, release=u("1709"))
record("release-2009", 2, 10, 0, flags=RID, high=2004, release=u("2009"))
record("release-17a9", 2, 10, 0, flags=RID, low=18, release=u("17a9"))
record("release-beyond-16-bits", 2, 10, 0, flags=RID, high=2004, release=u("67043"))
record("release-just-in-range", 2, 10, 0, flags=RID, low=1709, high=1709, release=u("1709"))
record("display-fails", 2, 10, 0, flags=DV | RID | 0x20, high=2004, display=u("20H2"), release=u("1909"))
record("display-too-long", 2, 10, 0, flags=DV | RID, high=2004, display=b"2" * 130, release=u("1909"))
record("no-values", 2, 10, 0)
record("key-fails", 2, 10, 0, flags=0x04 | DV, high=2004, display=u("20H2"))
record("name-with-placeholder", 2, 10, 0, flags=DV, high=2004, display=u("%user%%USER%"), text="%USER%|%user%")
record("odd-release-bytes", 2, 10, 0, flags=RID, low=2000, release=b"1\x009\x000")
EOF

# The encoder's settings and programs.
python3 - "$CORPUS/lzma_encoder" <<'EOF'
import random, sys
out = sys.argv[1]
def seed(name, level, dictionary, lc_lp, pb_marker, pieces, program):
    header = bytes([level, dictionary, lc_lp, pb_marker, pieces[0], pieces[1]])
    open(f"{out}/seed-{name}", "wb").write(header + program)
rng = random.Random(19)
words = [b"setup ", b"program ", b"kernel32.dll ", b"\r\n", b"MZ\x90\x00", b"0x00401000 "]
text = b"".join(rng.choice(words) for _ in range(3000))[:16000]
noise = bytes(rng.randrange(256) for _ in range(4096))
block = bytes(rng.randrange(256) for _ in range(3000))
far = block + noise + block + b"\x00" * 500 + block  # repeats further back than a 4 KiB window
seed("preset-6-text", 6, 0x08, 3, 2, (63, 63), text)
seed("preset-9e-lc0-lp2-pb0", 0x89, 0x07, 10, 0, (0, 255), text + noise)
seed("preset-4-marker", 4, 0x01, 3, 0x12, (3, 1), text[:5000])
seed("preset-0-noise", 0, 0x05, 3, 2, (255, 0), noise)
seed("preset-3-marker-zeros", 3, 0x02, 4, 0x14, (15, 7), b"\x00" * 30000)
seed("preset-2e-window-4k-far", 0x82, 0x00, 0, 2, (1, 2), far)
seed("preset-5-window-odd-far", 5, 0x29, 8, 3, (7, 9), far)
seed("preset-7-one-byte", 7, 0x00, 3, 2, (0, 0), b"M")
seed("preset-6-marker-empty", 6, 0x00, 3, 0x12, (0, 0), b"")
EOF

for target in main_sequence command_line version_gate lzma_encoder; do
    echo "make-seeds: $target: $(ls "$CORPUS/$target" | wc -l) files, $(du -sk "$CORPUS/$target" | cut -f1) KiB"
done
