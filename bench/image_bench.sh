#!/usr/bin/env bash
# Whole-process timing of `morvex -s` on large generated images, beside
# sha256sum reading the same file in the same run, with peak memory of both.
#
#   bench/image_bench.sh [MORVEX] [REPEATS]
#
# MORVEX defaults to build/release/morvex (build it with the release preset);
# REPEATS (default 7) runs of each command, alternated, after one warm-up run
# that puts the file in the page cache. Needs python3 and GNU time (/usr/bin/time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
morvex=${1:-$root/build/release/morvex}
repeats=${2:-7}

[[ -x $morvex ]] || { echo "no morvex at $morvex" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "GNU time is missing (apt-get install time)" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_image PATH SECTIONS RAW_SIZE ORDER: a PE32+ image with SECTIONS sections of
# RAW_SIZE bytes each, laid out back to back after the headers; ORDER "ascending"
# lists them in file order, "descending" lists the last one first (every new
# header then goes to the front of the sorted list). Data is pseudo-random.
make_image() {
  python3 - "$@" <<'EOF'
import os, struct, sys

path, count, raw_size, order = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
align = lambda v, a: (v + a - 1) // a * a
nt, opt_size, file_align, sect_align = 0x80, 240, 0x200, 0x1000
header_size = align(nt + 24 + opt_size + 40 * count, file_align)
virt_size = align(raw_size, sect_align)
image_size = sect_align + count * virt_size

dos = bytearray(nt)
dos[0:2] = b"MZ"
struct.pack_into("<I", dos, 0x3C, nt)
coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, count, 0, 0, 0, opt_size, 0x0022)
opt = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII",
                  0x20B, 0, 0, count * raw_size, 0, 0, sect_align, sect_align,
                  0x140000000, sect_align, file_align, 0, 0, 0, 0, 0, 0, 0,
                  image_size, header_size, 0, 10, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
dirs = [(0, 0)] * 16
dirs[5] = (sect_align, 12)  # base relocations: present, contents irrelevant here
opt += b"".join(struct.pack("<II", a, s) for a, s in dirs)
assert len(opt) == opt_size

table = bytearray()
for i in range(count):
    slot = i if order == "ascending" else count - 1 - i
    table += struct.pack("<8sIIIIIIHHI", b".s%05d" % i, raw_size, sect_align + slot * virt_size,
                         raw_size, header_size + slot * raw_size, 0, 0, 0, 0, 0x40000040)
headers = bytes(dos) + coff + opt + bytes(table)
with open(path, "wb") as f:
    f.write(headers + bytes(header_size - len(headers)))
    left = count * raw_size
    block = os.urandom(1 << 20)
    while left:
        n = min(left, len(block))
        f.write(block[:n])
        block = block[1:] + block[:1]  # vary the data between blocks
        left -= n
EOF
}

now_ns() { date +%s%N; }

# time_once KEY CMD...: one wall-time sample of CMD under KEY; median KEY: the
# median of KEY's samples in seconds. Callers alternate the commands compared.
declare -A samples
time_once() {
  local key=$1
  shift
  local start end
  start=$(now_ns)
  "$@" >/dev/null
  end=$(now_ns)
  samples[$key]+="$((end - start)) "
}
median() {
  tr ' ' '\n' <<<"${samples[$1]}" | grep . | sort -n |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m / 1e9 }'
}
# usage CMD...: one run under GNU time; sets peak (KiB), user and sys (s).
usage() {
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  peak=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")
  user=$(awk -F': ' '/User time/ { print $2 }' "$work/time.txt")
  sys=$(awk -F': ' '/System time/ { print $2 }' "$work/time.txt")
}
check_record() {
  local bytes
  bytes=$("$morvex" -s "$1" | wc -c)
  [[ $bytes == 48 ]] || { echo "morvex -s $1 wrote $bytes bytes, not a 48-byte record" >&2; exit 1; }
}

echo "morvex: $morvex"
echo "cpu: $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores"

# 1. 256 MiB of section data in 16 sections of 16 MiB.
big=$work/big.efi
make_image "$big" 16 $((16 << 20)) ascending
size=$(stat -c %s "$big")
check_record "$big"
sha256sum "$big" >/dev/null
for ((i = 0; i < repeats; i++)); do
  time_once morvex "$morvex" -s "$big"
  time_once sha256sum sha256sum "$big"
done
m=$(median morvex)
s=$(median sha256sum)
usage "$morvex" -s "$big"
morvex_kib=$peak morvex_use="user $user s, sys $sys s"
usage sha256sum "$big"
sha_kib=$peak sha_use="user $user s, sys $sys s"
budget_kib=$(((size >> 10) + 8192))
echo
echo "image: $size bytes, 256 MiB of section data in 16 sections"
echo "morvex -s   median $m s over $repeats runs; one run: peak RSS $morvex_kib KiB, $morvex_use"
echo "sha256sum   median $s s over $repeats runs; one run: peak RSS $sha_kib KiB, $sha_use"
awk -v m="$m" -v s="$s" 'BEGIN { printf "time ratio morvex/sha256sum: %.3f (goal <= 1.0)\n", m / s }'
echo "memory: morvex peak $morvex_kib KiB against file size + 8 MiB = $budget_kib KiB ($( ((morvex_kib <= budget_kib)) && echo within || echo OVER))"

# 2. The worst case of the insertion order: 65535 headers in descending file offset.
worst=$work/worst.efi
make_image "$worst" 65535 512 descending
wsize=$(stat -c %s "$worst")
check_record "$worst"
for ((i = 0; i < repeats; i++)); do
  time_once worst "$morvex" -s "$worst"
  time_once worst_sum sha256sum "$worst"
done
usage "$morvex" -s "$worst"
echo
echo "image: $wsize bytes, 65535 sections of 512 bytes, headers in descending PointerToRawData"
echo "morvex -s   median $(median worst) s over $repeats runs; one run: peak RSS $peak KiB, user $user s, sys $sys s"
echo "sha256sum   median $(median worst_sum) s (the hashing alone, for scale)"
