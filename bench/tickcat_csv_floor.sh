#!/usr/bin/env bash
# tickcat's CSV against the write floor: `tickcat --format=csv big.L2D > out.csv`
# paired with `cat out.csv > out2.csv`, the same bytes to the same place, in
# alternating runs. Prints the median and the best of each and their ratios,
# for the README.
# Usage: bench/tickcat_csv_floor.sh [records] [runs] [directory] [other tickcat]
#   records: default 10 million; runs: default 9; directory: where the file and
#   both outputs go, default /dev/shm/tickcat-csv-floor (tmpfs, so that no disk
#   takes part); other tickcat: a build to time in the same runs (main's, say),
#   whose CSV must be the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

records=${1:-10000000}
runs=${2:-9}
dir=${3:-/dev/shm/tickcat-csv-floor}
other=${4:-}
[[ -z $other ]] || other=$(realpath "$other")
build=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target tickcat tickgen -j 8 >/dev/null
tickcat=$(realpath "$build/tickcat")

mkdir -p "$dir"
"$build/tickgen" --count "$records" --date 2010-01-04 --seed 11 "$dir/big.L2D"
cd "$dir"

# Seconds of one run, to the millisecond, standard output to $1.
seconds() {
  local output=$1 TIMEFORMAT=%R
  shift
  { time "$@" >"$output"; } 2>&1
}

csv=() cat=() base=()
for _ in $(seq "$runs"); do
  csv+=("$(seconds out.csv "$tickcat" --format=csv big.L2D)")
  cat+=("$(seconds out2.csv cat out.csv)")
  if [[ -n $other ]]; then
    base+=("$(seconds base.csv "$other" --format=csv big.L2D)")
    cmp -s out.csv base.csv || { echo "the other tickcat's CSV differs" >&2; exit 1; }
  fi
done
bytes=$(stat -c %s out.csv)
rows=$(($(wc -l <out.csv) - 1))
[[ $rows == "$records" ]] || { echo "$rows rows for $records records" >&2; exit 1; }

# "median best" of the arguments.
summary() { printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)], t[1] }'; }
read -r csv_median csv_best < <(summary "${csv[@]}")
read -r cat_median cat_best < <(summary "${cat[@]}")

printf 'records: %s, CSV: %s bytes, runs: %s, directory: %s (%s), machine: %s cores, %s\n' \
  "$records" "$bytes" "$runs" "$dir" "$(df --output=fstype "$dir" | tail -1)" "$(nproc)" "$(uname -sr)"
printf '| run | median s | best s | median / cat | best / cat |\n|---|---|---|---|---|\n'
row() {
  awk -v n="$1" -v m="$2" -v b="$3" -v cm="$cat_median" -v cb="$cat_best" \
    'BEGIN { printf "| %s | %.3f | %.3f | %.2fx | %.2fx |\n", n, m, b, m / cm, b / cb }'
}
row "tickcat --format=csv big.L2D > out.csv" "$csv_median" "$csv_best"
if [[ -n $other ]]; then
  read -r base_median base_best < <(summary "${base[@]}")
  row "the other tickcat, the same" "$base_median" "$base_best"
fi
row "cat out.csv > out2.csv" "$cat_median" "$cat_best"
rm -f big.L2D out.csv out2.csv base.csv
cd - >/dev/null
rmdir "$dir" 2>/dev/null || true
