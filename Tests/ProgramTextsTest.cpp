// The program's and the inspector's texts where the system defines them byte for byte, the further
// lines that follow them, and the traps a new user meets: a spectrum file on standard output, the
// --dim range, too few eigenpairs for the components, and coordinates far from the origin.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MeshMaker.h"
#include "Process.h"
#include "Valdor/MeshFile"

namespace
{
// Runs the built programs as subprocesses and compares their exit status, standard output and
// standard error with expected texts; one test calls the mesh reader directly instead. The inputs
// are small meshes in temporary files: Ply fills the header below, WriteObj keeps full double
// precision, and MeshMaker supplies the spheres. A refusal is expected to exit with 2, while a
// warning alone leaves the status at 0.
const std::string PlyHeader = "ply\nformat ascii 1.0\nelement vertex %V\nproperty float x\nproperty float y\n"
                              "property float z\nelement face %F\nproperty list uchar int vertex_indices\n"
                              "end_header\n";

// An ASCII PLY file of `vertices` lines and `faces` lines (each "n i j k ...").
std::string Ply(const std::vector<std::string>& vertices, const std::vector<std::string>& faces)
{
    // Works on a copy, so the placeholders survive for the next call. The counts come from the
    // lists and so agree with the lines that follow.
    std::string text = PlyHeader;
    text.replace(text.find("%V"), 2, std::to_string(vertices.size()));
    text.replace(text.find("%F"), 2, std::to_string(faces.size()));
    for (const std::string& v : vertices) text += v + "\n";
    for (const std::string& f : faces) text += f + "\n";
    return text;
}

// Expected start of the message for a PLY file that cannot be opened or has no valid header.
// Twelve spaces align the later lines with the text after the tag.
std::string Exception(const std::string& message)
{
    return "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n            " +
           message + "\n";
}

std::string MeshInfoExe()
{
    return std::string(VALDOR_BINARY_DIR) + "/MeshInfo";
}

// The eigenvalues of a spectrum file.
std::vector<double> Eigenvalues(const std::string& bytes)
{
    // The count is at byte 12 and the doubles start at byte 20, so 8 values end at byte 84. The
    // caller must pass a complete file. memcpy avoids any need for alignment.
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 12, 4);
    std::vector<double> values(count);
    std::memcpy(values.data(), bytes.data() + 20, 8 * count);
    return values;
}

// A mesh written as OBJ with 17 significant digits, moved by `shift` along every axis.
std::string WriteObj(const MeshMaker::Mesh& mesh, double shift)
{
    std::string text;
    char line[128];
    for (const Point<double, 3>& p : mesh.vertices)
    {
        // The shift is added in double precision before printing, so at 1e5 it costs a rounding of
        // only about 1e-11.
        std::snprintf(line, sizeof line, "v %.17g %.17g %.17g\n", p[0] + shift, p[1] + shift, p[2] + shift);
        text += line;
    }
    // OBJ counts vertices from 1.
    for (const SimplexIndex<2, int>& t : mesh.triangles)
        text += "f " + std::to_string(t[0] + 1) + " " + std::to_string(t[1] + 1) + " " +
                std::to_string(t[2] + 1) + "\n";
    return WriteTemporaryFile(text, ".obj");
}
} // namespace

TEST(ProgramTexts, DefinedTextsComeFirstAndTheHelpAfterThem)
{
    // Neither file is created. The name without an extension is reported with .ply added in the
    // last line of its message, the .obj name as given.
    const std::string missing = TemporaryPath(""), missingObj = TemporaryPath(".obj");
    // Face 0 is a proper triangle, so the error has to name face 1.
    const std::string quad =
        WriteTemporaryFile(Ply({"0 0 0", "1 0 0", "1 1 0", "0 1 0"}, {"3 0 1 2", "4 0 1 2 3"}));
    // Two indices are too few even for a fan, so the expected message does not suggest
    // --triangulate.
    const std::string edge = WriteTemporaryFile(Ply({"0 0 0", "1 0 0", "1 1 0"}, {"2 0 1"}));
    const std::string header = WriteTemporaryFile("solid nothing\n", ".ply");
    const std::string cloud = WriteTemporaryFile(Ply({"0 0 0", "1 0 0", "1 1 0"}, {}));
    struct Case
    {
        std::string in, err;
    };
    // Each text but the last opens with the lines that name a header and a function, then adds one
    // that names the file and the reason.
    const Case cases[] = {
        {missing, Exception("could not create read ply file: " + missing) + "            " + missing +
                      ".ply: No such file or directory\n"},
        {missingObj, Exception("could not create read ply file: " + missingObj) + "            " +
                         missingObj + ": No such file or directory\n"},
        {header, Exception("could not create read ply file: " + header) + "            " + header +
                     ": not a PLY file (no valid header)\n"},
        {quad, "[ERROR] Include/Valdor/Ply (Line 231)\n        PLY::ReadTriangles\n"
               "        Polygon is not a triangle: 4 != 3\n        Face 1 of " +
                   quad + " is a polygon of 4 corners: --triangulate reads polygons as fans of triangles\n"},
        {edge, "[ERROR] Include/Valdor/Ply (Line 231)\n        PLY::ReadTriangles\n"
               "        Polygon is not a triangle: 2 != 3\n        Face 0 of " +
                   edge + " has 2 vertex indices, too few for a triangle\n"},
        {cloud, "[ERROR] The mesh has no triangles: " + cloud + "\n"},
    };
    for (const Case& c : cases)
    {
        const ProcessResult result = RunSpectrum({"--in", c.in, "--dim", "1"});
        EXPECT_EQ(result.status, 2) << c.in;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    // The quadrilateral is read when asked to.
    EXPECT_EQ(RunSpectrum({"--in", quad, "--dim", "1", "--triangulate"}).status, 0);
}

TEST(ProgramTexts, ZeroAreaTrianglesAreReportedBeforeTheRefusal)
{
    // A tetrahedron's corner fan with a fourth triangle on three collinear points.
    const std::string collinear = WriteTemporaryFile(
        Ply({"0 0 0", "1 0 0", "2 0 0", "0 1 0", "0 0 1"}, {"3 0 1 3", "3 0 3 4", "3 0 4 1", "3 0 1 2"}));
    const ProcessResult one = RunSpectrum({"--in", collinear, "--dim", "1"});
    EXPECT_EQ(one.status, 2);
    // From its first corner triangle 3 has edges (1, 0, 0) and (2, 0, 0), so the determinant of
    // their inner products is 1 * 4 - 2 * 2 = 0. The warning gives the triangle's index, its
    // corners and these edges.
    EXPECT_EQ(one.err,
              "[WARNING] Vanishing metric tensor determinant[3]\n\t[0] = ( 0 , 0 , 0 )\n"
              "\t[1] = ( 1 , 0 , 0 )\n\t[2] = ( 2 , 0 , 0 )\n\t( 1 , 0 , 0 )\t( 2 , 0 , 0 )\n[ERROR] " +
                  collinear + ": 1 triangles have zero area, and so no finite cotangent weights: 3\n");

    // Twelve triangles with a repeated corner: ten reports, the number of the others, the refusal.
    std::vector<std::string> faces = {"3 0 1 2"};
    // Face 0 is a proper triangle, so the degenerate faces have indices 1 to 12.
    for (int t = 0; t < 12; t++) faces.push_back("3 1 1 " + std::to_string(t % 3));
    const std::string many = WriteTemporaryFile(Ply({"0 0 0", "1 0 0", "0 1 0"}, faces));
    const ProcessResult twelve = RunSpectrum({"--in", many, "--dim", "1"});
    EXPECT_EQ(twelve.status, 2);
    std::string reports;
    for (int t = 1; t <= 10; t++)
    {
        // Face t was built from t - 1. Its edges start at vertex 1: the first is zero, the second
        // is position[c] minus (1, 0, 0), which for c = 2 is (-1, 1, 0).
        const int c = (t - 1) % 3;
        const char* position[] = {"( 0 , 0 , 0 )", "( 1 , 0 , 0 )", "( 0 , 1 , 0 )"};
        const char* edge[] = {"( -1 , 0 , 0 )", "( 0 , 0 , 0 )", "( -1 , 1 , 0 )"};
        reports += "[WARNING] Vanishing metric tensor determinant[" + std::to_string(t) +
                   "]\n\t[1] = " + position[1] + "\n\t[1] = " + position[1] + "\n\t[" + std::to_string(c) +
                   "] = " + position[c] + "\n\t( 0 , 0 , 0 )\t" + edge[c] + "\n";
    }
    // Ten of the 12 faces are reported singly, which leaves 2 for the summary line; the refusal
    // counts all 12 but lists three.
    EXPECT_EQ(twelve.err,
              reports +
                  "[WARNING] 2 more triangles have a vanishing metric tensor determinant\n"
                  "[ERROR] " +
                  many + ": 12 triangles have zero area, and so no finite cotangent weights: 1, 2, 3, ...\n");
}

TEST(ProgramTexts, SpectrumOnStandardOutputIsTheFileAlone)
{
    const std::string mesh = TemporaryPath(".ply"), out = TemporaryPath(".spectrum");
    MeshMaker::WritePly(mesh, MeshMaker::Icosphere(1));
    ASSERT_EQ(RunSpectrum({"--in", mesh, "--dim", "4", "--out", out}).status, 0);
    // Reference for the comparisons below, which rely on repeated runs giving identical bytes.
    const std::string file = ReadWholeFile(out);

    // Standard output a file, and a pipe.
    const ProcessResult toFile =
        RunSpectrum({"--in", mesh, "--dim", "4", "--verbose", "--out", "/dev/stdout"});
    EXPECT_EQ(toFile.status, 0);
    EXPECT_EQ(toFile.out, file);
    // The verbose line has to move to standard error here, or it would mix with the binary data.
    EXPECT_NE(toFile.err.find("Got spectrum: "), std::string::npos) << toFile.err;
    // The program and the mesh arrive as $0 and $1, so their paths need no quoting of their own in
    // the script; cat makes standard output a pipe.
    const ProcessResult toPipe =
        RunProcess("/bin/sh", {"sh", "-c", "\"$0\" --in \"$1\" --dim 4 --verbose --out /dev/stdout | cat",
                               VALDOR_SPECTRUM_EXE, mesh});
    // This is the status of cat, the last command; a failed spectrum run would show in the output
    // comparison instead.
    EXPECT_EQ(toPipe.status, 0);
    EXPECT_EQ(toPipe.out, file);
    EXPECT_NE(toPipe.err.find("Got spectrum: "), std::string::npos) << toPipe.err;

    // Another output leaves the time line on standard output.
    const ProcessResult elsewhere = RunSpectrum({"--in", mesh, "--dim", "4", "--verbose", "--out", out});
    EXPECT_EQ(elsewhere.out.rfind("Got spectrum: ", 0), 0u) << elsewhere.out;
}

TEST(ProgramTexts, InspectorPromisesTheDimensionsTheProgramAllows)
{
    // Vertices 0 and 1 unused, ahead of the 42 of the sphere: 21 pairs, not 22.
    MeshMaker::Mesh sphere = MeshMaker::Icosphere(1), padded;
    padded.vertices = {Point<double, 3>(5, 5, 5), Point<double, 3>(6, 6, 6)};
    padded.vertices.insert(padded.vertices.end(), sphere.vertices.begin(), sphere.vertices.end());
    // Indices move up by 2 to pass the unused vertices in front. Half of all 44 vertices would be
    // 22, half of the 42 in use is 21.
    for (const SimplexIndex<2, int>& t : sphere.triangles)
        padded.triangles.push_back(MeshMaker::Triangle(t[0] + 2, t[1] + 2, t[2] + 2));
    const std::string mesh = TemporaryPath(".ply");
    MeshMaker::WritePly(mesh, padded);

    const ProcessResult info = RunProcess(MeshInfoExe(), {"MeshInfo", mesh});
    EXPECT_NE(info.out.find("  eigenpairs: --dim from 1 to 21 (half the 42 vertices in use)\n"),
              std::string::npos)
        << info.out;
    const ProcessResult json = RunProcess(MeshInfoExe(), {"MeshInfo", mesh, "--format", "json"});
    EXPECT_NE(json.out.find("\"largestDimension\": 21,"), std::string::npos) << json.out;
    // The promised limit is tried at its edge: 21 must work and 22 must be refused.
    EXPECT_EQ(RunSpectrum({"--in", mesh, "--dim", "21"}).status, 0);
    const ProcessResult beyond = RunSpectrum({"--in", mesh, "--dim", "22"});
    EXPECT_EQ(beyond.status, 2);
    EXPECT_EQ(beyond.err,
              "[ERROR] Spectral dimension 22 is out of range: a mesh with 42 vertices allows 1 to 21\n");
}

TEST(ProgramTexts, TooFewPairsForTheComponentsAreWarnedAbout)
{
    const std::string mesh = TemporaryPath(".ply");
    MeshMaker::WritePly(mesh, MeshMaker::Spheres(3, 1));
    // The %d is replaced by the dimension of each case below.
    const std::string warning =
        "[WARNING] --dim %d does not exceed the 3 connected components of the mesh: the "
        "spectrum holds only zero eigenvalues, whose eigenvectors are constant on each "
        "component\n";
    struct Case
    {
        const char* dim;
        std::string err;
    };
    // Three components give three zero eigenvalues, so the fourth is the first that can be
    // nonzero.
    const Case cases[] = {{"1", warning}, {"3", warning}, {"4", ""}};
    for (const Case& c : cases)
    {
        const ProcessResult result = RunSpectrum({"--in", mesh, "--dim", c.dim});
        EXPECT_EQ(result.status, 0) << c.dim;
        std::string err = c.err;
        // In an empty text find returns npos and replace would throw, hence the guard.
        if (!err.empty()) err.replace(err.find("%d"), 2, c.dim);
        EXPECT_EQ(result.err, err);
    }
    // A connected mesh asked for its one zero eigenvalue is not warned about.
    MeshMaker::WritePly(mesh, MeshMaker::Icosphere(1));
    // By the comparison above, 1 does not exceed the single component either, so this case pins
    // down the exception.
    EXPECT_EQ(RunSpectrum({"--in", mesh, "--dim", "1"}).err, "");
}

TEST(ProgramTexts, OffsetsBeyondTheAccurateRangeAreRefused)
{
    const std::string mesh = TemporaryPath(".ply");
    MeshMaker::WritePly(mesh, MeshMaker::Icosphere(1));
    const ProcessResult result = RunSpectrum({"--in", mesh, "--dim", "4", "--off", "1e6"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "[ERROR] Spectral offset is too large for an accurate result: 1e+06 (at most 10000)\n");
    // The limit itself is allowed: 1e4 equals the 10000 in the message.
    EXPECT_EQ(RunSpectrum({"--in", mesh, "--dim", "4", "--off", "1e4"}).status, 0);
}

TEST(ProgramTexts, TextFormatsKeepEveryDigitOfTheirCoordinates)
{
    // 17 significant digits, far from what a float holds.
    const double x = 100000.12345678901, y = -0.1, z = 12345.678901234567;
    char vertex[96];
    std::snprintf(vertex, sizeof vertex, "%.17g %.17g %.17g", x, y, z);
    const std::string v(vertex);
    // The same three vertices in each format, the long one first. OBJ indices start at 1, OFF
    // indices at 0, and STL has none, so its positions come from the facet's corners.
    const std::vector<std::string> files = {
        WriteTemporaryFile("v " + v + "\nv 0 0 0\nv 1 0 0\nf 1 2 3\n", ".obj"),
        WriteTemporaryFile("OFF\n3 1 0\n" + v + "\n0 0 0\n1 0 0\n3 0 1 2\n", ".off"),
        WriteTemporaryFile("solid s\nfacet normal 0 0 1\nouter loop\nvertex " + v +
                               "\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\nendsolid s\n",
                           ".stl"),
    };
    for (const std::string& file : files)
    {
        const Valdor::TriangleMesh mesh = Valdor::ReadMesh(file);
        ASSERT_EQ(mesh.positions.size(), 3u) << file;
        // Exact comparison works because 17 significant digits identify a double.
        EXPECT_EQ(mesh.positions[0][0], x) << file;
        EXPECT_EQ(mesh.positions[0][1], y) << file;
        EXPECT_EQ(mesh.positions[0][2], z) << file;
        EXPECT_FALSE(mesh.singlePrecision);
    }
}

TEST(ProgramTexts, AMeshFarFromTheOriginHasTheSpectrumOfTheMeshAtIt)
{
    // Moving a mesh changes no eigenvalue: an OBJ at 1e5 gives those of the same mesh at the origin.
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(2);
    std::vector<std::vector<double>> spectra;
    // The mesh at the origin comes first and is the reference, spectra[0], for the comparison
    // below.
    for (double shift : {0.0, 1e5})
    {
        const std::string out = TemporaryPath(".spectrum");
        ASSERT_EQ(RunSpectrum({"--in", WriteObj(sphere, shift), "--dim", "8", "--out", out}).status, 0);
        spectra.push_back(Eigenvalues(ReadWholeFile(out)));
    }
    ASSERT_EQ(spectra[1].size(), 8u);
    // The tolerance is relative for large eigenvalues but stays near 1e-9 around zero, where a
    // purely relative one would vanish: an eigenvalue of 6 may differ by 7e-9.
    for (size_t k = 0; k < 8; k++) EXPECT_NEAR(spectra[1][k], spectra[0][k], 1e-9 * (1 + spectra[0][k])) << k;

    // A PLY file is read in single precision: the inspector warns when that is coarse for the mesh's size.
    struct Case
    {
        double shift;
        bool warned;
    };
    // Neighbouring floats are about 6e-5 apart near 1000, but only about 1e-7 near 1.
    for (const Case& c : {Case{0.0, false}, Case{1e3, true}})
    {
        MeshMaker::Mesh moved = sphere;
        for (Point<double, 3>& p : moved.vertices) p = p + Point<double, 3>(c.shift, c.shift, c.shift);
        const std::string ply = TemporaryPath(".ply");
        MeshMaker::WritePly(ply, moved);
        const ProcessResult info = RunProcess(MeshInfoExe(), {"MeshInfo", ply});
        EXPECT_EQ(info.status, 0);
        // Comparing two bools lets one check serve both cases: the warning must open standard
        // error at shift 1000 and be absent at 0.
        EXPECT_EQ(info.err.rfind("[WARNING] " + ply + ": positions are read in single precision", 0) == 0,
                  c.warned)
            << info.err;
        // The report on standard output has to agree with the warning.
        EXPECT_EQ(info.out.find("single-precision positions far from the origin") != std::string::npos,
                  c.warned);
    }
}
