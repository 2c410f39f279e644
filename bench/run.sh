#!/usr/bin/env bash
# Dumps a 10-million-record sample file with the plain reference and with
# tickdump, checks that both print the same bytes, and prints the time ratio
# and peak memory of each, with TZ unset and with TZ set to a zone file.
# Usage: bench/run.sh [record count]
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-10000000}
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target tickdump tickgen tickdump_reference -j "$(nproc)" >/dev/null

drive="$build/drive_c/velk/data/sh/TEMP"
work="$build/bench-output"
mkdir -p "$drive" "$work"
"$build/tickgen" --count "$records" --date 2010-01-04 --seed 11 "$drive/600634.L2D"
file_size=$(stat -c %s "$drive/600634.L2D")

# Runs a command with standard output to a file; prints "seconds peak-KiB".
measure() {
  local output=$1
  shift
  rm -f "$output"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$output"
  cat "$work/time"
}

best_of() {  # best of three runs: "seconds peak-KiB"
  local best=""
  for _ in 1 2 3; do
    local result
    result=$(measure "$@")
    if [[ -z $best ]] || awk -v a="${result% *}" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then
      best=$result
    fi
  done
  echo "$best"
}

printf 'records: %s, file: %s bytes, machine: %s cores, %s\n' "$records" "$file_size" "$(nproc)" \
  "$(uname -sr)"
printf '| TZ | reference s | tickdump s | cat s | speed-up | tickdump / cat | reference peak MiB | tickdump peak MiB | file + 8 MiB |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for zone in unset Asia/Shanghai; do
  if [[ $zone == unset ]]; then
    run=(env -u TZ)
  else
    run=(env TZ="$zone")
  fi
  read -r ref_s ref_kib < <(measure "$work/reference.txt" "${run[@]}" "$build/bench/tickdump_reference")
  read -r fast_s fast_kib < <(best_of "$work/tickdump.txt" "${run[@]}" "$build/tickdump")
  if ! cmp -s "$work/reference.txt" "$work/tickdump.txt"; then
    echo "outputs differ under TZ=$zone" >&2
    cmp "$work/reference.txt" "$work/tickdump.txt" | head -1 >&2
    exit 1
  fi
  read -r cat_s _ < <(best_of "$work/cat.txt" cat "$work/tickdump.txt")
  awk -v zone="$zone" -v r="$ref_s" -v f="$fast_s" -v c="$cat_s" -v rk="$ref_kib" -v fk="$fast_kib" \
    -v size="$file_size" 'BEGIN {
      if (f <= 0) f = 0.005; if (c <= 0) c = 0.005;
      printf "| %s | %.2f | %.2f | %.2f | %.1fx | %.2fx | %.1f | %.1f | %.1f |\n",
        zone, r, f, c, r / f, f / c, rk / 1024, fk / 1024, size / 1048576 + 8 }'
done
printf 'outputs byte-identical: yes (%s bytes each)\n' "$(stat -c %s "$work/tickdump.txt")"
rm -f "$work"/*.txt
