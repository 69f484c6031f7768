#!/usr/bin/env bash
# Installs the module with pip into a fresh environment of Debian's
# interpreter (its setuptools, wheel, pybind11, pytest and aiosmtpd; no
# registry) and runs the module's tests against what was installed.
#   run_installed.sh PYTHON SCRATCH_DIR SOURCE_DIR [CMAKE_BUILD_DIR]
# With a configured build tree the install reuses it instead of building
# the component once more.
set -euo pipefail
python="$1" scratch="$2" source="$3"
rm -rf "$scratch"
"$python" -m venv --system-site-packages --without-pip "$scratch/venv"
OVT_CMAKE_BUILD_DIR="${4:-$scratch/cmake}" "$scratch/venv/bin/python" -m pip install \
    --no-build-isolation --no-index --no-cache-dir --quiet "$source/python"
cd "$source/python/tests"
exec "$scratch/venv/bin/python" -m pytest -q -p no:cacheprovider \
    -W error::pytest.PytestUnhandledThreadExceptionWarning \
    -W error::pytest.PytestUnraisableExceptionWarning
