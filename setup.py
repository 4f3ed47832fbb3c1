"""The build step of pip install: the compiled core lbspectrum._core comes from the project's CMake.

pyproject.toml holds the package's description; this file only adds the extension, which is built
by `cmake --build <dir> --target lbspectrum` and copied into the wheel. The CMake build directory is
a fresh one under build-wheel/ (configured for the running interpreter, without tests or MPI), or an
existing one named by VALDOR_CMAKE_BUILD_DIR, which is then only brought up to date. The build uses
CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, as many as the cores otherwise.
"""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))
# setuptools' own default, build/, would share its name with the usual CMake build directory.
BUILD_BASE = "build-wheel"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        directory = os.environ.get("VALDOR_CMAKE_BUILD_DIR")
        if directory:
            directory = os.path.abspath(directory)
            if not os.path.isfile(os.path.join(directory, "CMakeCache.txt")):
                sys.exit(f"VALDOR_CMAKE_BUILD_DIR={directory} is not a configured CMake build directory")
        else:
            directory = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            subprocess.run(["cmake", "-S", SOURCE, "-B", directory, "-DCMAKE_BUILD_TYPE=Release",
                            "-DVALDOR_TESTS=OFF", "-DVALDOR_MPI=OFF", "-DVALDOR_PYTHON_MODULE=ON",
                            f"-DVALDOR_PYTHON={sys.executable}"], check=True)
        command = ["cmake", "--build", directory, "--target", "lbspectrum"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            command.append(f"-j{os.cpu_count() or 1}")
        subprocess.run(command, check=True)

        target = self.get_ext_fullpath(ext.name)
        built = os.path.join(directory, "python", "lbspectrum", os.path.basename(target))
        if not os.path.isfile(built):
            found = glob.glob(os.path.join(directory, "python", "lbspectrum", "_core*.so"))
            sys.exit(f"{directory} has no {os.path.basename(target)} for this interpreter "
                     f"({sys.executable}); it has {[os.path.basename(name) for name in found]}")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("lbspectrum._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}})
