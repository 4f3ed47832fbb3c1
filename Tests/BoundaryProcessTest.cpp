// The program with --boundary, --laplacian and tetrahedral volumes, run as a process: the Dirichlet
// spectrum of the unit square and the Neumann spectrum of the unit cube against their closed forms,
// zeros on the boundary in the file, the warning for a mesh without boundary, the same spectrum from a
// volume's two formats, non-manifold and degenerate meshes under the intrinsic Laplacian, and the
// refusals of bad values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "SimplexMeshes.h"

namespace
{
using SimplexMeshes::Surface;
using SimplexMeshes::Volume;

struct SpectrumFile
{
    std::vector<double> values;
    std::vector<std::vector<double>> vectors;
};

// The eigenvalues and eigenvectors of the bytes of a spectrum file.
SpectrumFile Parse(const std::string& bytes)
{
    std::uint32_t count = 0, length = 0;
    if (bytes.size() < 20) return SpectrumFile(); // no file: the run failed, which the caller reports
    std::memcpy(&count, bytes.data() + 12, 4);
    std::memcpy(&length, bytes.data() + 16, 4);
    SpectrumFile file;
    file.values.resize(count);
    std::memcpy(file.values.data(), bytes.data() + 20, 8 * count);
    for (std::uint32_t k = 0; k < count; k++)
    {
        file.vectors.emplace_back(length);
        std::memcpy(file.vectors.back().data(), bytes.data() + 20 + 8 * (count + std::size_t(k) * length),
                    8 * std::size_t(length));
    }
    return file;
}

std::string Obj(const Surface& s)
{
    std::ostringstream out;
    out.precision(17);
    for (const Point<double, 3>& p : s.vertices) out << "v " << p[0] << " " << p[1] << " " << p[2] << "\n";
    for (const SimplexIndex<2, int>& t : s.triangles)
        out << "f " << t[0] + 1 << " " << t[1] + 1 << " " << t[2] + 1 << "\n";
    return WriteTemporaryFile(out.str(), ".obj");
}

std::string Medit(const Volume& v)
{
    std::ostringstream out;
    out.precision(17);
    out << "MeshVersionFormatted 2\nDimension 3\nVertices\n" << v.vertices.size() << "\n";
    for (const Point<double, 3>& p : v.vertices) out << p[0] << " " << p[1] << " " << p[2] << " 0\n";
    out << "Tetrahedra\n" << v.tetrahedra.size() << "\n";
    for (const SimplexIndex<3, int>& t : v.tetrahedra)
        out << t[0] + 1 << " " << t[1] + 1 << " " << t[2] + 1 << " " << t[3] + 1 << " 1\n";
    out << "End\n";
    return WriteTemporaryFile(out.str(), ".mesh");
}

// gmsh ASCII 4.1: one node block and one block of tetrahedra (element type 4).
std::string Gmsh(const Volume& v)
{
    std::ostringstream out;
    out.precision(17);
    const std::size_t n = v.vertices.size(), t = v.tetrahedra.size();
    out << "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Nodes\n1 " << n << " 1 " << n << "\n3 1 0 " << n << "\n";
    for (std::size_t i = 0; i < n; i++) out << i + 1 << "\n";
    for (const Point<double, 3>& p : v.vertices) out << p[0] << " " << p[1] << " " << p[2] << "\n";
    out << "$EndNodes\n$Elements\n1 " << t << " 1 " << t << "\n3 1 4 " << t << "\n";
    for (std::size_t e = 0; e < t; e++)
    {
        out << e + 1;
        for (unsigned k = 0; k < 4; k++) out << " " << v.tetrahedra[e][k] + 1;
        out << "\n";
    }
    out << "$EndElements\n";
    return WriteTemporaryFile(out.str(), ".msh");
}

// Runs the program on `mesh` with `options` and --out; expects success and returns the file's bytes.
std::string SpectrumOf(const std::string& mesh, std::vector<std::string> options, std::string* err = nullptr)
{
    const std::string out = TemporaryPath(".spectrum");
    options.insert(options.begin(), {"--in", mesh, "--out", out});
    const ProcessResult result = RunSpectrum(options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    if (err) *err = result.err;
    return ReadWholeFile(out);
}

// Expects `values` within `tolerance` (relative) of `truth`, zeros within 1e-8.
void ExpectNear(const std::vector<double>& values, const std::vector<double>& truth, double tolerance)
{
    ASSERT_EQ(values.size(), truth.size());
    for (std::size_t k = 0; k < values.size(); k++)
        EXPECT_NEAR(values[k], truth[k], truth[k] == 0 ? 1e-8 : tolerance * truth[k]) << "pair " << k;
}

// Vertex (i, j) of the n × n grid of SimplexMeshes::Grid lies on the square's boundary.
bool OnSquareBoundary(std::size_t v, int n)
{
    const int i = static_cast<int>(v) % (n + 1), j = static_cast<int>(v) / (n + 1);
    return i == 0 || j == 0 || i == n || j == n;
}

TEST(BoundaryProcess, DirichletSquareHasTheClosedFormAndZerosOnTheBoundary)
{
    const int n = 24;
    const SpectrumFile file =
        Parse(SpectrumOf(Obj(SimplexMeshes::Grid(n)), {"--boundary", "dirichlet", "--dim", "6"}));
    ASSERT_EQ(file.values.size(), 6u);
    // Linear elements overestimate by O(h²): under 2 % for these at h = 1/24.
    ExpectNear(file.values, SimplexMeshes::BoxSpectrum(2, 1, 6), 0.02);
    for (std::size_t k = 0; k < file.values.size(); k++)
    {
        ASSERT_EQ(file.vectors[k].size(), std::size_t((n + 1) * (n + 1)));
        for (std::size_t v = 0; v < file.vectors[k].size(); v++)
        {
            if (OnSquareBoundary(v, n))
            {
                EXPECT_EQ(file.vectors[k][v], 0.0) << "pair " << k << " vertex " << v;
            }
        }
    }
    // The ground state keeps one sign inside.
    const std::vector<double>& ground = file.vectors[0];
    const double sign = ground[std::size_t((n / 2) * (n + 1) + n / 2)] > 0 ? 1 : -1;
    for (std::size_t v = 0; v < ground.size(); v++)
    {
        if (!OnSquareBoundary(v, n))
        {
            EXPECT_GT(sign * ground[v], 0.0) << v;
        }
    }
}

TEST(BoundaryProcess, ClosedMeshUnderDirichletWarnsAndGivesTheNeumannFile)
{
    const std::string mesh = Obj(SimplexMeshes::Icosphere(2));
    std::string neumannErr, dirichletErr;
    const std::string neumann = SpectrumOf(mesh, {"--dim", "12"}, &neumannErr);
    const std::string dirichlet = SpectrumOf(mesh, {"--dim", "12", "--boundary", "dirichlet"}, &dirichletErr);
    EXPECT_EQ(neumannErr, "");
    EXPECT_EQ(
        dirichletErr,
        "[WARNING] The mesh has no boundary: --boundary dirichlet gives the same spectrum as neumann\n");
    EXPECT_EQ(dirichlet, neumann);
    EXPECT_EQ(SpectrumOf(mesh, {"--dim", "12", "--boundary", "neumann", "--laplacian", "cotan"}), neumann);
}

TEST(BoundaryProcess, BadValuesAreRefusedBeforeTheMeshIsRead)
{
    const std::string grid = Obj(SimplexMeshes::Grid(4));
    struct Case
    {
        std::vector<std::string> options;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--in", "/nonexistent/mesh.obj", "--boundary", "robin"},
         "[ERROR] --boundary must be neumann or dirichlet: robin\n"},
        {{"--in", grid, "--boundary", "Dirichlet"},
         "[ERROR] --boundary must be neumann or dirichlet: Dirichlet\n"},
        {{"--in", "/nonexistent/mesh.obj", "--laplacian", "fem"},
         "[ERROR] --laplacian must be cotan or intrinsic: fem\n"},
        {{"--in", grid, "--boundary", "dirichlet", "--dim", "5"},
         "[ERROR] Spectral dimension 5 is out of range: the 9 interior vertices allow 1 to 4 (the 16 "
         "boundary "
         "vertices are held at 0)\n"},
    };
    for (const Case& c : cases)
    {
        const std::string out = TemporaryPath(".spectrum");
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--out", out});
        const ProcessResult result = RunSpectrum(options);
        EXPECT_EQ(result.status, 2) << c.error;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.error);
        EXPECT_NE(access(out.c_str(), F_OK), 0) << c.error;
    }
}

TEST(BoundaryProcess, CubeFromMeditAndGmshGivesTheSameNeumannSpectrum)
{
    const Volume cube = SimplexMeshes::Cube(8);
    const std::string medit = SpectrumOf(Medit(cube), {"--dim", "11"}),
                      gmsh = SpectrumOf(Gmsh(cube), {"--dim", "11"});
    EXPECT_EQ(medit, gmsh);
    // The unit cube has volume 1 already; linear elements at h = 1/8 are within 7 % here.
    ExpectNear(Parse(medit).values, SimplexMeshes::BoxSpectrum(3, 0, 11), 0.07);
    EXPECT_EQ(SpectrumOf(Medit(cube), {"--dim", "11", "--lump"}),
              SpectrumOf(Gmsh(cube), {"--dim", "11", "--lump"}));

    // Held at 0 on its faces, a finer cube: within 8 % of 3π², 6π² (three times) at h = 1/12.
    const Volume fine = SimplexMeshes::Cube(12);
    const SpectrumFile dirichlet = Parse(SpectrumOf(Gmsh(fine), {"--dim", "4", "--boundary", "dirichlet"}));
    ASSERT_EQ(dirichlet.values.size(), 4u);
    ExpectNear(dirichlet.values, SimplexMeshes::BoxSpectrum(3, 1, 4), 0.08);
    for (std::size_t v = 0; v < fine.vertices.size(); v++)
    {
        const Point<double, 3>& p = fine.vertices[v];
        const bool boundary = p[0] == 0 || p[1] == 0 || p[2] == 0 || p[0] == 1 || p[1] == 1 || p[2] == 1;
        if (boundary)
        {
            EXPECT_EQ(dirichlet.vectors[0][v], 0.0) << v;
        }
        else
        {
            EXPECT_NE(dirichlet.vectors[0][v], 0.0) << v;
        }
    }
}

double Area(const Surface& s)
{
    double area = 0;
    for (const SimplexIndex<2, int>& t : s.triangles)
    {
        const Point<double, 3> a = s.vertices[t[1]] - s.vertices[t[0]],
                               b = s.vertices[t[2]] - s.vertices[t[0]];
        const double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2],
                     z = a[0] * b[1] - a[1] * b[0];
        area += 0.5 * std::sqrt(x * x + y * y + z * z);
    }
    return area;
}

TEST(BoundaryProcess, DirichletOnAClosedAndAnOpenComponentIsTheUnionOfTheirSpectra)
{
    // Both larger than the components solved densely: the sphere keeps its zero, the square has none.
    const Surface sphere = SimplexMeshes::Icosphere(2), square = SimplexMeshes::Grid(12);
    Surface both = sphere;
    SimplexMeshes::Append(both, square, Point<double, 3>(3.0, 0.0, 0.0));
    const int k = 10;
    const std::vector<std::string> options = {"--dim", std::to_string(k), "--boundary", "dirichlet"};
    const std::vector<double> whole = Parse(SpectrumOf(Obj(both), options)).values,
                              ofSphere = Parse(SpectrumOf(Obj(sphere), options)).values,
                              ofSquare = Parse(SpectrumOf(Obj(square), options)).values;
    // Each part was scaled to area 1 alone: its eigenvalues scale by the whole area over its own.
    const double total = Area(sphere) + Area(square);
    std::vector<double> merged;
    for (double value : ofSphere) merged.push_back(value * total / Area(sphere));
    for (double value : ofSquare) merged.push_back(value * total / Area(square));
    std::sort(merged.begin(), merged.end());
    merged.resize(k);
    ASSERT_EQ(whole.size(), std::size_t(k));
    EXPECT_NEAR(whole[0], 0.0, 1e-8);
    ExpectNear(whole, merged, 1e-6);
}

// Three square sheets of 4 × 4 cells on one edge, the x axis from 0 to 1, at three angles about it.
Surface ThreeSheets()
{
    Surface s;
    for (int col = 0; col <= 4; col++) s.vertices.push_back(Point<double, 3>(0.25 * col, 0.0, 0.0));
    for (int sheet = 0; sheet < 3; sheet++)
    {
        const double angle = 2.0 + 2.1 * sheet, c = std::cos(angle), d = std::sin(angle);
        const int q = static_cast<int>(s.vertices.size());
        for (int row = 1; row <= 4; row++)
            for (int col = 0; col <= 4; col++)
                s.vertices.push_back(Point<double, 3>(0.25 * col, 0.25 * row * c, 0.25 * row * d));
        auto at = [q](int row, int col) { return row == 0 ? col : q + (row - 1) * 5 + col; };
        for (int row = 0; row < 4; row++)
            for (int col = 0; col < 4; col++)
            {
                s.triangles.push_back({at(row, col), at(row, col + 1), at(row + 1, col + 1)});
                s.triangles.push_back({at(row, col), at(row + 1, col + 1), at(row + 1, col)});
            }
    }
    return s;
}

// Two icospheres that touch at one vertex, which they share.
Surface TwoSpheresOnOneVertex()
{
    Surface s = SimplexMeshes::Icosphere(2);
    const Point<double, 3> touch = s.vertices[0];
    const int n = static_cast<int>(s.vertices.size());
    for (int v = 1; v < n; v++) s.vertices.push_back(touch * 2.0 - s.vertices[static_cast<std::size_t>(v)]);
    const std::size_t triangles = s.triangles.size();
    for (std::size_t t = 0; t < triangles; t++)
    {
        SimplexIndex<2, int> copy = s.triangles[t];
        for (unsigned k = 0; k < 3; k++) copy[k] = copy[k] == 0 ? 0 : copy[k] + n - 1;
        s.triangles.push_back(copy);
    }
    return s;
}

TEST(BoundaryProcess, IntrinsicLaplacianCertifiesNonManifoldMeshes)
{
    struct Case
    {
        const char* name;
        Surface mesh;
        bool boundary;
    };
    for (const Case& c : {Case{"three sheets on one edge", ThreeSheets(), true},
                          Case{"two spheres on one vertex", TwoSpheresOnOneVertex(), false}})
    {
        const std::string path = Obj(c.mesh);
        for (const char* condition : {"neumann", "dirichlet"})
        {
            const SpectrumFile file =
                Parse(SpectrumOf(path, {"--dim", "8", "--laplacian", "intrinsic", "--boundary", condition}));
            ASSERT_EQ(file.values.size(), 8u) << c.name;
            // One component: one zero eigenvalue, unless its boundary is held at 0. The non-zero
            // eigenvalues of these meshes of area 1 lie above 1.
            const bool held = c.boundary && std::string(condition) == "dirichlet";
            if (!held)
            {
                EXPECT_NEAR(file.values[0], 0.0, 1e-8) << c.name << " " << condition;
            }
            for (std::size_t k = held ? 0 : 1; k < 8; k++)
                EXPECT_GT(file.values[k], 1.0) << c.name << " " << condition << " " << k;
        }
    }
}

TEST(BoundaryProcess, ZeroAreaTriangleIsRefusedByCotanAndTakenByIntrinsic)
{
    Surface grid = SimplexMeshes::Grid(6);
    // A triangle on three collinear vertices of the bottom edge, over the triangles already there.
    grid.triangles.push_back({0, 1, 2});
    const std::string path = Obj(grid);
    const ProcessResult cotan = RunSpectrum({"--in", path, "--dim", "5"});
    EXPECT_EQ(cotan.status, 2);
    EXPECT_NE(cotan.err.find("triangles have zero area"), std::string::npos) << cotan.err;
    const SpectrumFile intrinsic = Parse(SpectrumOf(path, {"--dim", "5", "--laplacian", "intrinsic"}));
    // The zero-area triangle adds no area: the spectrum stays near the unit square's.
    ExpectNear(intrinsic.values, SimplexMeshes::BoxSpectrum(2, 0, 5), 0.1);
}

TEST(BoundaryProcess, MeshInfoShowsTheBoundaryAndVolumes)
{
    const std::string meshInfo = std::string(VALDOR_BINARY_DIR) + "/MeshInfo";
    const ProcessResult surface = RunProcess(meshInfo, {"MeshInfo", Obj(SimplexMeshes::Grid(4))});
    EXPECT_EQ(surface.status, 0) << surface.err;
    EXPECT_NE(surface.out.find("Boundary vertices: 16\n"), std::string::npos) << surface.out;
    EXPECT_NE(
        surface.out.find("  with --boundary dirichlet: the 16 boundary vertices are held at 0, --dim from "
                         "1 to 4 (half the 9 interior vertices)\n"),
        std::string::npos)
        << surface.out;

    const ProcessResult json =
        RunProcess(meshInfo, {"MeshInfo", Obj(SimplexMeshes::Grid(4)), "--format", "json"});
    EXPECT_NE(json.out.find("\"boundaryVertices\": 16,"), std::string::npos) << json.out;

    const ProcessResult volume = RunProcess(meshInfo, {"MeshInfo", Medit(SimplexMeshes::Cube(2))});
    EXPECT_EQ(volume.status, 0) << volume.err;
    EXPECT_NE(volume.out.find("Tetrahedra: 48\n"), std::string::npos) << volume.out;
    EXPECT_NE(volume.out.find("Boundary faces: 48 (26 boundary vertices)\n"), std::string::npos)
        << volume.out;
    EXPECT_NE(volume.out.find("Volume: 1\n"), std::string::npos) << volume.out;
    EXPECT_NE(volume.out.find("--dim from 1 to 13 (half the 27 vertices in use)"), std::string::npos)
        << volume.out;
}
} // namespace

// The inspector checks a file against the matrices of the run that wrote it: the same --boundary and
// --laplacian, or a volume; without them a Dirichlet file does not fit, and the message says why.
TEST(BoundaryProcess, InspectorChecksEachProblemWithItsOptions)
{
    const std::string inspector = VALDOR_BINARY_DIR "/SpectrumInfo";
    const std::string square = Obj(SimplexMeshes::Grid(12)), sheets = Obj(ThreeSheets()),
                      cube = Medit(SimplexMeshes::Cube(4));
    const struct
    {
        const char* name;
        std::string mesh;
        std::vector<std::string> options;
    } cases[] = {
        {"dirichlet square", square, {"--boundary", "dirichlet"}},
        {"intrinsic sheets", sheets, {"--laplacian", "intrinsic"}},
        {"lumped cube", cube, {"--lump"}},
        {"dirichlet cube", cube, {"--boundary", "dirichlet"}},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> run = c.options;
        run.insert(run.end(), {"--dim", "5"});
        const std::string file = WriteTemporaryFile(SpectrumOf(c.mesh, run), ".spectrum");
        std::vector<std::string> check = {"SpectrumInfo", "--in", file, "--mesh", c.mesh};
        check.insert(check.end(), c.options.begin(), c.options.end());
        const ProcessResult checked = RunProcess(inspector, check);
        EXPECT_EQ(checked.status, 0) << c.name << "\n" << checked.err;
        if (c.options[0] != "--boundary") continue;
        const ProcessResult plain = RunProcess(inspector, {"SpectrumInfo", "--in", file, "--mesh", c.mesh});
        EXPECT_EQ(plain.status, 2) << c.name;
        EXPECT_NE(plain.err.find("with another --boundary or --laplacian?"), std::string::npos) << plain.err;
    }
}
