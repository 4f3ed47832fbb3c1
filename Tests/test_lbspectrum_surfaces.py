"""GIfTI and FreeSurfer surfaces as nibabel writes them: the same mesh as in PLY gives the same
positions, triangles and eigenvalues through the module, the program and the inspector."""

import os
import subprocess
import tempfile
import unittest

import numpy as np

import lbspectrum

SOURCE = os.environ.get("VALDOR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
PROGRAM = os.environ["VALDOR_SPECTRUM_EXE"]
MESHINFO = os.path.join(os.path.dirname(PROGRAM), "MeshInfo")
DIMENSION = 6

try:
    import nibabel
    from nibabel.gifti import GiftiDataArray, GiftiImage
except ImportError:  # Scripts/install-deps.sh installs python3-nibabel
    nibabel = None


def write_gifti(path, vertices, triangles, encoding, endian, ordering, position_type="NIFTI_TYPE_FLOAT32"):
    image = GiftiImage()
    for data, intent, datatype in ((vertices, "NIFTI_INTENT_POINTSET", position_type),
                                   (triangles, "NIFTI_INTENT_TRIANGLE", "NIFTI_TYPE_INT32")):
        image.add_gifti_data_array(GiftiDataArray(data, intent=intent, datatype=datatype, encoding=encoding,
                                                  endian=endian, ordering=ordering))
    nibabel.save(image, path)


@unittest.skipIf(nibabel is None, "nibabel is not installed (Scripts/install-deps.sh installs it)")
class Surfaces(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.ply = os.path.join(SOURCE, "Data", "torus.ply")
        cls.vertices, cls.triangles = lbspectrum.read_mesh(cls.ply)
        cls.reference = cls.program_eigenvalues(cls.ply)
        cls.files = {}
        single = cls.vertices.astype(np.float32)
        # nibabel writes ASCII data row by row whatever the indexing order says: only the binary
        # encodings are written column-major here (the hand-made files of the C++ tests have the rest).
        variants = [("ASCII", "little", "RowMajorOrder")]
        variants += [(encoding, endian, ordering) for encoding in ("Base64Binary", "GZipBase64Binary")
                     for endian in ("little", "big") for ordering in ("RowMajorOrder", "ColumnMajorOrder")]
        for encoding, endian, ordering in variants:
            path = os.path.join(cls.directory.name, f"torus-{encoding}-{endian}-{ordering}.surf.gii")
            write_gifti(path, single, cls.triangles, encoding, endian, ordering)
            # What nibabel reads back: for ASCII, the six decimals it writes.
            cls.files[path] = nibabel.load(path).darrays[0].data
        # FreeSurfer's names have no suffix of a mesh format.
        path = os.path.join(cls.directory.name, "lh.torus")
        nibabel.freesurfer.write_geometry(path, single, cls.triangles)
        cls.files[path] = single

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    @classmethod
    def program_eigenvalues(cls, mesh):
        out = os.path.join(cls.directory.name, "run.spectrum")
        run = subprocess.run([PROGRAM, "--in", mesh, "--dim", str(DIMENSION), "--out", out],
                             capture_output=True, text=True)
        if run.returncode != 0:
            raise AssertionError(f"{mesh}: {run.stderr}")
        return lbspectrum.read_spectrum(out)[0]

    def test_the_same_mesh_gives_the_same_positions_triangles_and_eigenvalues(self):
        for path, positions in self.files.items():
            with self.subTest(os.path.basename(path)):
                vertices, triangles = lbspectrum.read_mesh(path)
                exact = "ASCII" not in path
                np.testing.assert_allclose(vertices, positions, rtol=0 if exact else 1e-7, atol=0)
                np.testing.assert_array_equal(triangles, self.triangles)
                np.testing.assert_allclose(self.program_eigenvalues(path), self.reference,
                                           rtol=1e-12 if exact else 1e-5, atol=1e-12)

    def test_double_positions_are_kept(self):
        # Coordinates that float32 cannot hold: the reader gives the file's doubles.
        vertices = self.vertices + np.linspace(0, 1e-9, self.vertices.size).reshape(self.vertices.shape)
        path = os.path.join(self.directory.name, "double.gii")
        write_gifti(path, vertices, self.triangles, "GZipBase64Binary", "big", "RowMajorOrder",
                    "NIFTI_TYPE_FLOAT64")
        read, _ = lbspectrum.read_mesh(path)
        np.testing.assert_array_equal(read, vertices)

    def test_inspector_reads_them(self):
        for path in (next(iter(self.files)), os.path.join(self.directory.name, "lh.torus")):
            with self.subTest(os.path.basename(path)):
                run = subprocess.run([MESHINFO, path], capture_output=True, text=True)
                self.assertEqual((run.returncode, run.stderr), (0, ""))
                self.assertIn("Vertices: 288 (288 used by triangles)\nUnreferenced vertices: 0\n"
                              "Triangles: 576\n", run.stdout)


if __name__ == "__main__":
    unittest.main()
