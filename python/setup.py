"""Builds the extension with the repository's own CMake build: the component's
two libraries and ovtsmtp._core, installed beside the package's Python files
(the extension finds the libraries from its own place).

    pip install --no-build-isolation ./python

OVT_CMAKE_BUILD_DIR names a configured build tree to reuse (its Python module
must be on, the default when pybind11 is there); otherwise one is made under
the build's temporary directory.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("OVT_CMAKE_BUILD_DIR") or os.path.join(
            os.path.abspath(self.build_temp), "cmake")
        if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            subprocess.run(["cmake", "-S", SOURCE, "-B", build, *generator,
                            "-DCMAKE_BUILD_TYPE=Release", "-DOVT_BUILD_TESTS=OFF",
                            "-DOVT_BUILD_PYTHON=ON", "-DOVT_PYTHON=" + sys.executable],
                           check=True)
        jobs = str(min(os.cpu_count() or 2, 8))
        subprocess.run(["cmake", "--build", build, "--target", "ovtsmtp_core", "-j", jobs],
                       check=True)
        staging = os.path.join(os.path.abspath(self.build_temp), "staging")
        shutil.rmtree(staging, ignore_errors=True)
        subprocess.run(["cmake", "--install", build, "--component", "python",
                        "--prefix", staging], check=True, stdout=subprocess.DEVNULL)
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        built = os.path.join(staging, "ovtsmtp")
        for name in os.listdir(built):
            # Each library once, under the name the extension asks for.
            if not (name.startswith("_core") or re.fullmatch(r"lib\w+\.so\.\d+", name)):
                continue
            shutil.copyfile(os.path.realpath(os.path.join(built, name)),
                            os.path.join(target, name))


setup(ext_modules=[Extension("ovtsmtp._core", sources=[])], cmdclass={"build_ext": CMakeBuild})
