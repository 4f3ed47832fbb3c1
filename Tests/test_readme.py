"""The README's example commands run as written, in order, from the top of a checkout after the build.

Every line of a shell block that runs one of the built programs, the picture tool or printf (but the lines
of loops over the user's own meshes), and every
Python block that needs numpy only, runs in a scratch folder where build/, Data/, Tools/ and Python/ lead to
the build and the sources, after the demo's own commands (Scripts/demo.sh) have made build/torus.spectrum.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["VALDOR_SOURCE_DIR"]
BINARY = os.environ["VALDOR_BINARY_DIR"]
RUNS = ("build/Spectrum ", "build/SpectrumInfo ", "build/MakeMesh ", "build/MeshInfo ", "printf ",
        "/usr/bin/python3 Tools/")


def blocks(text, language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", text, flags=re.S | re.M)


def commands(script):
    """The lines that run a program on the repository's files; lines of a loop over the user's own meshes
    (with shell variables) are templates, not examples."""
    return [line.split("  #")[0].strip() for line in script.splitlines() if line.startswith(RUNS) and "$" not in line]


class ReadmeExamples(unittest.TestCase):
    def test_examples_run_as_written(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as stream:
            readme = stream.read()
        with open(os.path.join(SOURCE, "Scripts", "demo.sh"), encoding="utf-8") as stream:
            demo = commands(stream.read())
        self.assertTrue(demo)
        shell = [command for block in blocks(readme, "sh") for command in commands(block)]
        python = [block for block in blocks(readme, "python") if "lbspectrum" not in block]
        self.assertGreater(len(shell), 5)
        self.assertTrue(python)
        with tempfile.TemporaryDirectory() as folder:
            os.symlink(BINARY, os.path.join(folder, "build"))
            for name in ("Data", "Tools", "Python"):
                os.symlink(os.path.join(SOURCE, name), os.path.join(folder, name))
            for command in demo + shell:
                run = subprocess.run(["/bin/bash", "-c", command], cwd=folder, capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, command + "\n" + run.stderr)
            for block in python:
                run = subprocess.run([sys.executable, "-c", block], cwd=folder, capture_output=True, text=True,
                                     env=dict(os.environ, PYTHONPATH=os.path.join(folder, "Python")))
                self.assertEqual(run.returncode, 0, block + "\n" + run.stderr)


if __name__ == "__main__":
    unittest.main()
