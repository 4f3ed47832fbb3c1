"""pip install of lbspectrum into a fresh virtual environment, offline, from a copy of the source tree.

The compiled core comes from the CMake build directory VALDOR_CMAKE_BUILD_DIR (this build), which
setup.py brings up to date instead of configuring a new one; the rest is what a user's install does.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("VALDOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
# Debian's interpreter, whose numpy the environment sees through its system site packages.
BASE_PYTHON = "/usr/bin/python3"

CHECK = """
import os, sys, tempfile
import numpy as np
import lbspectrum, spectrumfile
from importlib.metadata import version
assert lbspectrum.__file__.startswith(sys.prefix), lbspectrum.__file__
print(lbspectrum.__version__, version("lbspectrum"))
vertices, triangles = lbspectrum.read_mesh(sys.argv[1])
values, vectors = lbspectrum.spectrum(vertices, triangles, k=4)
path = os.path.join(tempfile.mkdtemp(), "torus.spectrum")
lbspectrum.write_spectrum(path, values, vectors)
assert lbspectrum.read_spectrum(path)[1].shape == (288, 4)
assert spectrumfile.read_spectrum(path)[1].shape == (4, 288)
assert spectrumfile.SpectrumFileError is lbspectrum.SpectrumFileError
"""


def source_copy(target):
    # The tree as a clone has it: no build directories, no version control, no byte code.
    def ignored(directory, names):
        top = os.path.samefile(directory, SOURCE)
        return [name for name in names
                if name == "__pycache__" or (top and (name.startswith("build") or name == ".git"))]

    shutil.copytree(SOURCE, target, ignore=ignored)


class PipInstall(unittest.TestCase):
    def test_offline_install_into_a_virtual_environment(self):
        with tempfile.TemporaryDirectory() as directory:
            source, env, elsewhere = (os.path.join(directory, name)
                                      for name in ("source", "env", "elsewhere"))
            source_copy(source)
            os.mkdir(elsewhere)
            subprocess.run([BASE_PYTHON, "-m", "venv", "--system-site-packages", env], check=True)
            environment = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
            environment["VALDOR_CMAKE_BUILD_DIR"] = os.environ["VALDOR_CMAKE_BUILD_DIR"]
            environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
            python = os.path.join(env, "bin", "python")
            install = subprocess.run(
                [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "."],
                cwd=source, env=environment, capture_output=True, text=True)
            self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
            # setuptools' default build directory would be the name of the usual CMake build directory.
            self.assertFalse(os.path.exists(os.path.join(source, "build")))

            environment.pop("VALDOR_CMAKE_BUILD_DIR")
            torus = os.path.join(SOURCE, "Data", "torus.ply")
            run = subprocess.run([python, "-c", CHECK, torus], cwd=elsewhere, env=environment,
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            with open(os.path.join(SOURCE, "Python", "lbspectrum", "_version.py")) as stream:
                written = re.search(r'__version__ = "([^"]+)"', stream.read()).group(1)
            self.assertEqual(run.stdout.split(), [written, written])

            usage = subprocess.run([python, "-m", "lbspectrum"], cwd=elsewhere, env=environment,
                                   capture_output=True, text=True)
            self.assertEqual((usage.returncode, usage.stderr), (1, ""))
            self.assertIn("batch", usage.stdout)


if __name__ == "__main__":
    unittest.main()
