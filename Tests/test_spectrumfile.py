"""The Python reader of spectrum files, on files the program writes and on broken ones."""

import os
import struct
import subprocess
import tempfile
import unittest

import numpy as np

import spectrumfile

SOURCE = os.environ.get("VALDOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
PROGRAM = os.environ["VALDOR_SPECTRUM_EXE"]


class ReadSpectrum(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.directory.name, "torus.spectrum")
        subprocess.run([PROGRAM, "--in", os.path.join(SOURCE, "Data", "torus.ply"), "--dim", "4",
                        "--out", cls.path], check=True)
        with open(cls.path, "rb") as stream:
            cls.bytes = stream.read()

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def write(self, data):
        path = os.path.join(self.directory.name, "broken.spectrum")
        with open(path, "wb") as stream:
            stream.write(data)
        return path

    def test_arrays_match_the_bytes(self):
        eigenvalues, eigenvectors = spectrumfile.read_spectrum(self.path)
        self.assertEqual(eigenvalues.shape, (4,))
        self.assertEqual(eigenvectors.shape, (4, 288))
        raw = struct.unpack("<4d", self.bytes[20:52])
        np.testing.assert_array_equal(eigenvalues, raw)
        vector2 = struct.unpack("<288d", self.bytes[52 + 2 * 288 * 8:52 + 3 * 288 * 8])
        np.testing.assert_array_equal(eigenvectors[2], vector2)
        np.testing.assert_allclose(np.abs(eigenvectors[0]), 1, atol=1e-8)

    def test_hand_written_file_gives_its_values_in_order(self):
        values = [-0.0, 2.5]
        vectors = [[1.0, -2.0, 3.0], [float("nan"), 1e-300, -1e300]]
        data = struct.pack("<QiII", 0x2019, 8, 2, 3) + struct.pack("<2d", *values)
        data += struct.pack("<6d", *vectors[0], *vectors[1])
        eigenvalues, eigenvectors = spectrumfile.read_spectrum(self.write(data))
        self.assertEqual(eigenvalues.dtype, np.float64)
        self.assertEqual(eigenvectors.shape, (2, 3))
        # Bit for bit, so that -0.0 and NaN count too.
        self.assertEqual(eigenvalues.tobytes(), data[20:36])
        self.assertEqual(eigenvectors.tobytes(), data[36:])
        self.assertEqual(eigenvectors[1, 2], -1e300)

    def test_broken_files_are_refused(self):
        header = struct.pack("<QiII", 0x2019, 8, 1, 2)
        cases = {
            "empty": b"",
            "short header": self.bytes[:19],
            "truncated": self.bytes[:-1],
            "one byte too long": self.bytes + b"\0",
            "foreign signature": struct.pack("<QiII", 0x2020, 8, 1, 2) + bytes(24),
            "real width 4": struct.pack("<QiII", 0x2019, 4, 1, 2) + bytes(24),
            "huge counts": struct.pack("<QiII", 0x2019, 8, 0xFFFFFFFF, 0xFFFFFFFF) + bytes(24),
            "counts without data": header,
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(spectrumfile.SpectrumFileError):
                    spectrumfile.read_spectrum(self.write(data))
        self.assertEqual(spectrumfile.read_spectrum(self.write(header + bytes(24)))[1].shape, (1, 2))

    def test_columns_layout_is_the_transposed_view(self):
        _, rows = spectrumfile.read_spectrum(self.path)
        _, columns = spectrumfile.read_spectrum(self.path, layout="columns")
        self.assertEqual(columns.shape, (288, 4))
        np.testing.assert_array_equal(columns, rows.T)
        with self.assertRaises(ValueError):
            spectrumfile.read_spectrum(self.path, layout="cols")

    def test_old_name_keeps_rows_and_the_package_reader_gives_columns(self):
        # Whichever copy of the package's reader this module loaded (the package's, or its file alone).
        package_reader = spectrumfile._file
        values, rows = spectrumfile.read_spectrum(self.path)
        package_values, columns = package_reader.read_spectrum(self.path)
        self.assertEqual(rows.shape, (4, 288))
        self.assertEqual(columns.shape, (288, 4))
        np.testing.assert_array_equal(package_values, values)
        np.testing.assert_array_equal(columns, rows.T)
        self.assertIs(spectrumfile.SpectrumFileError, package_reader.SpectrumFileError)

    def test_written_file_has_the_program_bytes_in_either_layout(self):
        eigenvalues, rows = spectrumfile.read_spectrum(self.path)
        for layout, vectors in (("rows", rows), ("columns", np.asfortranarray(rows.T))):
            with self.subTest(layout):
                path = os.path.join(self.directory.name, f"written-{layout}.spectrum")
                spectrumfile.write_spectrum(path, eigenvalues, vectors, layout=layout)
                with open(path, "rb") as stream:
                    self.assertEqual(stream.read(), self.bytes)
        with self.assertRaises(ValueError):
            spectrumfile.write_spectrum(os.path.join(self.directory.name, "x.spectrum"), eigenvalues, rows.T)

    def test_failed_write_leaves_the_old_file_and_no_temporary(self):
        directory = os.path.join(self.directory.name, "atomic")
        os.mkdir(directory)
        target = os.path.join(directory, "out.spectrum")
        with open(target, "wb") as stream:
            stream.write(b"old")
        with self.assertRaises(RuntimeError):
            with spectrumfile.atomic_output(target) as stream:
                stream.write(b"partial")
                raise RuntimeError("interrupted")
        # A directory in the way makes the final rename fail.
        blocked = os.path.join(directory, "blocked.spectrum")
        os.mkdir(blocked)
        with self.assertRaises(OSError):
            spectrumfile.write_spectrum(blocked, [1.0], [[2.0]])
        self.assertEqual(sorted(os.listdir(directory)), ["blocked.spectrum", "out.spectrum"])
        with open(target, "rb") as stream:
            self.assertEqual(stream.read(), b"old")


if __name__ == "__main__":
    unittest.main()
