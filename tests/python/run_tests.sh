#!/bin/sh
# Installs the package with its test extra into a virtual environment (the
# active one, or one under the build tree) and runs pytest on the files given.
#   run_tests.sh SOURCE_DIR BUILD_DIR PYTHON install
#   run_tests.sh SOURCE_DIR BUILD_DIR PYTHON test PYTEST_ARGS...
set -eu
source_dir=$1 build_dir=$2 python=$3 action=$4
shift 4
venv=${VIRTUAL_ENV:-$build_dir/venv}
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
case $action in
  install)
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    # The build backend is installed beside the package so that the extension's
    # build tree can be kept between runs and rebuilt incrementally; setuptools
    # and wheel for dependencies that come as source only (pyspark), which are
    # then built without isolation too; pyspark before the package, whose Spark
    # data source jar is compiled against pyspark's jars.
    "$venv/bin/python" -m pip install --quiet scikit-build-core nanobind setuptools wheel
    "$venv/bin/python" -m pip install --quiet "pyspark>=4.0"
    "$venv/bin/python" -m pip install --quiet --no-build-isolation \
      --config-settings=build-dir="$build_dir/python-build" "$source_dir[test]"
    ;;
  test)
    cd "$source_dir/tests/python"
    PATH="$venv/bin:$PATH" exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
    ;;
esac
