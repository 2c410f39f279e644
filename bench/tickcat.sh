#!/usr/bin/env bash
# tickcat against tickdump (text of one file), against numpy + pandas (CSV),
# its chart against its CSV, and over many small files against one large one. Prints a table for the
# README. Usage: bench/tickcat.sh [record count]   (default 10 million)
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-10000000}
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target tickdump tickcat tickgen -j "$(nproc)" >/dev/null

drive="$build/drive_c/velk/data/sh/TEMP"
work="$build/tickcat-bench"
mkdir -p "$drive" "$work/archive"
"$build/tickgen" --count "$records" --date 2010-01-04 --seed 11 "$drive/600634.L2D"

# "seconds peak-MiB" of the best of three runs, standard output to a file.
best_of() {
  local output=$1 best=""
  shift
  for _ in 1 2 3; do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$output"
    read -r s kib <"$work/time"
    if [[ -z $best ]] || awk -v a="$s" -v b="${best% *}" 'BEGIN { exit !(a < b) }'; then
      best="$s $(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')"
    fi
  done
  echo "$best"
}

export TZ=Asia/Shanghai
read -r dump_s dump_mib < <(best_of "$work/dump.txt" "$build/tickdump")
read -r cat_s cat_mib < <(best_of "$work/cat.txt" "$build/tickcat" --encoding=gbk "$drive/600634.L2D")
cmp -s "$work/dump.txt" "$work/cat.txt" || { echo "tickcat's text differs from tickdump's" >&2; exit 1; }
read -r csv_s csv_mib < <(best_of "$work/cat.csv" "$build/tickcat" --format=csv "$drive/600634.L2D")
/usr/bin/time -f "%e %M" -o "$work/time" /usr/bin/python3 bench/tickcat_csv_pandas.py \
  "$drive/600634.L2D" "$work/pandas.csv"
read -r pandas_s pandas_kib <"$work/time"
cmp -s <(cut -d, -f2-4,6 "$work/cat.csv") <(cut -d, -f2-4,6 "$work/pandas.csv") ||
  { echo "tickcat's CSV columns differ from pandas'" >&2; exit 1; }
read -r svg_s svg_mib < <(best_of "$work/chart.svg" "$build/tickcat" --format=svg "$drive/600634.L2D")
read -r big_svg_s big_svg_mib < <(best_of "$work/big.svg" "$build/tickcat" --format=svg \
  --size=10000x10000 "$drive/600634.L2D")
grep -q "600634.L2D: $records records" "$work/chart.svg" || { echo "the chart lacks records" >&2; exit 1; }

# 1000 files of 4000 records, and one file of as many.
for n in $(seq -w 1 1000); do
  "$build/tickgen" --count 4000 --seed "$n" "$work/archive/$n.L2D"
done
"$build/tickgen" --count 4000000 --seed 3 "$work/one.L2D"
read -r many_s many_mib < <(best_of "$work/many.csv" "$build/tickcat" --format=csv "$work"/archive/*.L2D)
read -r one_s one_mib < <(best_of "$work/one.csv" "$build/tickcat" --format=csv "$work/one.L2D")

printf 'records: %s, machine: %s cores, %s, TZ=%s\n' "$records" "$(nproc)" "$(uname -sr)" "$TZ"
printf '| run | s | peak MiB | against |\n|---|---|---|---|\n'
awk -v d="$dump_s" -v dm="$dump_mib" -v c="$cat_s" -v cm="$cat_mib" -v v="$csv_s" -v vm="$csv_mib" \
  -v p="$pandas_s" -v pk="$pandas_kib" -v m="$many_s" -v mm="$many_mib" -v o="$one_s" -v om="$one_mib" \
  -v n="$records" -v g="$svg_s" -v gm="$svg_mib" -v b="$big_svg_s" -v bm="$big_svg_mib" 'BEGIN {
    printf "| tickdump, text | %.2f | %.1f | |\n", d, dm
    printf "| tickcat, text | %.2f | %.1f | %.2fx tickdump |\n", c, cm, c / d
    printf "| tickcat --format=csv | %.2f | %.1f | |\n", v, vm
    printf "| numpy + pandas to_csv | %.2f | %.1f | tickcat %.1fx faster |\n", p, pk / 1024, p / v
    printf "| tickcat --format=svg | %.2f | %.1f | %.2fx tickcat csv |\n", g, gm, g / v
    printf "| tickcat --format=svg --size=10000x10000 | %.2f | %.1f | %.2fx tickcat csv |\n", b, bm, b / v
    printf "| tickcat --format=csv, 1000 files of 4000 | %.2f | %.1f | %.1f ns a record |\n", m, mm, m * 1e9 / 4e6
    printf "| tickcat --format=csv, 1 file of 4000000 | %.2f | %.1f | %.1f ns a record |\n", o, om, o * 1e9 / 4e6
  }'
rm -rf "$work"
