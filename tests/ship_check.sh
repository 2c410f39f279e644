#!/usr/bin/env bash
# Checks what is shipped, after `cmake --workflow --preset package` and
# `cmake --workflow --preset package-windows`: the manual pages lint clean,
# a staged install holds and runs everything, a project of someone else's
# builds against its CMake package, the .deb installs, works and removes
# cleanly (this needs root), the Windows zip's tickdump.exe runs under Wine,
# and the Python wheel holds the package, the tools and their pages (which
# man finds from the environment's bin) and reads a file.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
linux_build=$source_dir/build/package
windows_build=$source_dir/build/package-windows
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "ship check: $*" >&2
  exit 1
}
# The Spark data source's jar is built wherever a JDK is (CI installs one),
# against the test command's pyspark: then every package must hold it.
spark_jar=()
if command -v javac >/dev/null; then
  spark_jar=(tickfile-spark.jar)
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$linux_build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $linux_build (run the package workflow first)"

echo "-- manual pages"
for page in "$linux_build"/man/*.1; do
  # groff renders for a UTF-8 terminal, as man does: its PostScript default
  # has no glyphs for the Chinese of tickdump's output lines.
  findings=$(mandoc -T lint "$page" 2>&1; groff -man -ww -z -Tutf8 "$page" 2>&1)
  [[ -z $findings ]] || fail "$(basename "$page"): $findings"
done

echo "-- staged install"
stage=$work/stage
DESTDIR=$stage cmake --install "$linux_build" --prefix /usr >/dev/null
for file in bin/tickdump bin/tickcat bin/tickgen \
    share/man/man1/tickdump.1.gz share/man/man1/tickcat.1.gz share/man/man1/tickgen.1.gz \
    share/man/man1/tickfile.1.gz \
    share/doc/tickdump/README.md include/tickfile/tick_file.h \
    share/cmake/tickfile/tickfileConfig.cmake share/cmake/tickfile/tickfileConfigVersion.cmake \
    ${spark_jar[@]/#/share/java/}; do
  [[ -f $stage/usr/$file ]] || fail "staged install lacks /usr/$file"
done
fixture=$work/600634.L2D
"$stage/usr/bin/tickgen" --count 500 --seed 3 "$fixture"
[[ $("$stage/usr/bin/tickcat" --version) == "tickcat $version" ]] || fail "tickcat --version is not $version"
[[ $("$stage/usr/bin/tickgen" --version) == "tickgen $version" ]] || fail "tickgen --version is not $version"
"$stage/usr/bin/tickcat" --check "$fixture" | grep -q "^$fixture,ok,10684,500,500,500," ||
  fail "staged tickcat does not check the fixture as ok"
# The installed tickdump reads the drive directory it was configured with.
drive=$(sed -n 's/^TICKDUMP_DRIVE_C:PATH=//p' "$linux_build/CMakeCache.txt")
tick_path=$drive/velk/data/sh/TEMP/600634.L2D
if [[ ! -e $tick_path ]]; then
  status=0
  "$stage/usr/bin/tickdump" >/dev/null 2>"$work/tickdump.err" || status=$?
  [[ $status == 1 ]] && grep -qF "$tick_path" "$work/tickdump.err" ||
    fail "staged tickdump did not report $tick_path missing (status $status)"
fi
for page in tickdump tickcat tickgen tickfile; do
  [[ $(MANPATH=$stage/usr/share/man man -w "$page") == "$stage/usr/share/man/man1/$page.1.gz" ]] ||
    fail "man -w does not find $page(1) in the stage"
done

echo "-- a project built against the staged package"
cmake -S tests/consumer -B "$work/consumer" -DCMAKE_PREFIX_PATH="$stage/usr" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/tick_times" "$fixture" >"$work/consumer.out"
{
  echo "records 500"
  "$stage/usr/bin/tickcat" --format=csv "$fixture" | tail -n +2 | cut -d, -f3,6
} | cmp - "$work/consumer.out" || fail "the consumer reads other records than tickcat"

echo "-- Debian package"
deb=$linux_build/tickdump_${version}_amd64.deb
[[ -f $deb ]] || fail "no $deb"
dpkg-deb -c "$deb" >"$work/deb.list"
for file in usr/bin/tickdump usr/bin/tickcat usr/bin/tickgen usr/share/man/man1/tickdump.1.gz \
    usr/share/man/man1/tickcat.1.gz usr/share/man/man1/tickgen.1.gz usr/share/man/man1/tickfile.1.gz \
    usr/include/tickfile/tick_file.h \
    usr/share/cmake/tickfile/tickfileConfig.cmake usr/share/doc/tickdump/README.md \
    ${spark_jar[@]/#/usr/share/java/}; do
  grep -q " \./$file\$" "$work/deb.list" || fail "the .deb lacks /$file"
done
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "the .deb is not version $version"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "the .deb has no computed dependencies"
[[ $(id -u) == 0 ]] || fail "installing the .deb needs root"
! dpkg-query -W tickdump >/dev/null 2>&1 || fail "a tickdump package is installed already"
dpkg -i "$deb" >/dev/null
trap 'dpkg -r tickdump >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
/usr/bin/tickgen --help | grep -q '^Usage: tickgen' || fail "installed tickgen --help"
[[ $(man -w tickdump) == /usr/share/man/man1/tickdump.1.gz ]] || fail "man -w tickdump after dpkg -i"
dpkg -r tickdump >/dev/null
[[ ! -e /usr/bin/tickgen && ! -e /usr/share/man/man1/tickdump.1.gz ]] || fail "dpkg -r left files"

echo "-- Windows zip"
zip=$windows_build/tickdump-$version-win64.zip
[[ -f $zip ]] || fail "no $zip"
cmake -E tar tf "$zip" | LC_ALL=C sort >"$work/zip.list"
printf "tickdump-$version-win64/%s\n" README.md tickcat.exe tickdump.exe tickgen.exe "${spark_jar[@]}" |
  LC_ALL=C sort | cmp - "$work/zip.list" ||
  fail "the zip holds other files than the three programs, the README and the Spark jar"
(cd "$work" && cmake -E tar xf "$zip")
export WINEPREFIX=$windows_build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wine=/usr/lib/wine/wine64
"$wine" wineboot --init >/dev/null 2>&1
mkdir -p "$WINEPREFIX/drive_c/velk/data/sh/TEMP"
cp "$fixture" "$WINEPREFIX/drive_c/velk/data/sh/TEMP/600634.L2D"
TZ=CST-8 "$wine" "$work/tickdump-$version-win64/tickdump.exe" >"$work/windows.out"
TZ=CST-8 "$stage/usr/bin/tickcat" --encoding=gbk "$fixture" | sed 's/$/\r/' | cmp - "$work/windows.out" ||
  fail "the zip's tickdump.exe prints other bytes than the Linux build"
/usr/lib/wine/wineserver -k || true

echo "-- Python wheel, built as pip builds it (isolated, dependencies from PyPI)"
python=${PYTHON:-python3}
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --upgrade pip
"$work/venv/bin/python" -m pip wheel --quiet --no-deps --wheel-dir "$work/wheel" "$source_dir"
wheel=$(ls "$work"/wheel/tickfile-"$version"-*.whl) || fail "no wheel tickfile-$version"
"$work/venv/bin/python" -m zipfile -l "$wheel" | awk 'NR > 1 { print $1 }' | LC_ALL=C sort >"$work/wheel.list"
for file in tickfile/__init__.py tickfile/py.typed tickfile/_tickfile.pyi \
    "tickfile-$version.data/scripts/tickcat" "tickfile-$version.data/scripts/tickgen"; do
  grep -qx "$file" "$work/wheel.list" || fail "the wheel lacks $file"
done
grep -q '^tickfile/_tickfile\..*\.so$' "$work/wheel.list" || fail "the wheel lacks the extension"
if ((${#spark_jar[@]} > 0)); then
  grep -qx tickfile/jars/tickfile-spark.jar "$work/wheel.list" || fail "the wheel lacks the Spark jar"
fi
# Of its data, which pip installs under the environment's prefix, the pages alone.
printf "tickfile-$version.data/data/share/man/man1/%s.1\n" tickcat tickdump tickfile tickgen |
  cmp - <(grep '\.data/data/' "$work/wheel.list") || fail "the wheel's data is other than the four pages"
! grep -E '\.cpp$|include/|tickdump$' "$work/wheel.list" || fail "the wheel holds files for system packages"
"$work/venv/bin/python" -m pip install --quiet "$wheel"
bash tests/venv_man_pages.sh "$work/venv" "$version" || fail "man does not find the wheel's pages"
"$work/venv/bin/tickgen" --count 300 --seed 5 "$work/wheel.L2D"
[[ $("$work/venv/bin/tickcat" --version) == "tickcat $version" ]] || fail "the wheel's tickcat --version"
(cd "$work" && "$work/venv/bin/python" -c "
import sys, tickfile
day = tickfile.read('wheel.L2D')
assert tickfile.__version__ == '$version', tickfile.__version__
assert (day.status, len(day)) == ('ok', 300), day
") || fail "the installed wheel does not read a file"
if ((${#spark_jar[@]} > 0)); then
  # The jar's own reader, run without Spark, takes the file as the C++ one does.
  jar=$("$work/venv/bin/python" -c "import tickfile._jar as j; print(j.jar())")
  java -cp "$jar" tickfile.spark.Probe files "$work/wheel.L2D" | grep -q '^{"status":"ok","size":6684,' ||
    fail "the wheel's Spark jar does not read a file"
fi

echo "ship check: all passed"
