// The matrices of tetrahedral meshes (the unit cube's Neumann and Dirichlet spectra, the reference
// tetrahedron by hand, invariances) and the Medit and gmsh readers.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"
#include "SimplexMeshes.h"
#include "Valdor/Boundary"
#include "Valdor/MeshFormats/FileBytes"
#include "Valdor/MeshFormats/Gmsh"
#include "Valdor/MeshFormats/Medit"
#include "Valdor/Tetrahedra"

namespace
{
using SimplexMeshes::Dense;
using SimplexMeshes::DenseEigenvalues;

// The unit cube (volume 1), free boundary: π²(a² + b² + c²), a, b, c ≥ 0, each value with its
// multiplicity, the error falling at second order in the mesh size.
TEST(Tetrahedra, UnitCubeNeumannSpectrum)
{
    // In units of π² the sums a² + b² + c² begin 0, then 1 three times, 2 three times, 3 once and
    // 4 three times. That makes eleven values, so the comparison stops at the end of a group and
    // not inside one.
    const std::vector<double> exact = SimplexMeshes::BoxSpectrum(3, 0, 11);
    for (bool lump : {false, true})
    {
        // Holds the error of the first nonzero eigenvalue, coarse mesh first (n = 4, then n = 8),
        // so error[0] / error[1] below is coarse over fine.
        std::vector<double> error;
        for (int n : {4, 8})
        {
            const SimplexMeshes::Volume cube = SimplexMeshes::Cube(n);
            const Valdor::UnitAreaMatrices m =
                Valdor::AssembleUnitVolume(cube.vertices, cube.tetrahedra, lump);
            // For tetrahedra the field named area holds the volume of the mesh as given, before
            // the scaling to 1.
            EXPECT_NEAR(m.area, 1.0, 1e-12);
            const Eigen::VectorXd values = DenseEigenvalues(m.S, m.M);
            // The constant function has eigenvalue 0, which needs an absolute tolerance; the loop
            // below starts at 1 because its tolerance is relative to the exact value.
            EXPECT_NEAR(values[0], 0.0, 1e-9);
            // A second eigenvalue near 0 would mean that the tetrahedra fall into unconnected
            // pieces, for instance when neighbouring cells do not share their vertices. The true
            // value is π², about 9.87.
            EXPECT_GT(values[1], 1.0);
            for (size_t k = 1; k < exact.size(); k++)
                EXPECT_NEAR(values[static_cast<Eigen::Index>(k)], exact[k], 0.25 * exact[k]) << n << " " << k;
            error.push_back(std::fabs(values[1] - exact[1]));
        }
        // Halving the mesh size divides a second-order error by about 4, and a first-order one
        // only by about 2, which this window from 3 to 5 rejects.
        EXPECT_GT(error[0] / error[1], 3.0) << lump;
        EXPECT_LT(error[0] / error[1], 5.0) << lump;
        EXPECT_LT(error[1], 0.04 * exact[1]) << lump;
    }
}

// The unit cube with its boundary held at 0: the smallest eigenvalue 3π², then 6π² three times.
TEST(Tetrahedra, UnitCubeDirichletSpectrum)
{
    // Eight cells a side give 9³ = 729 vertices. Those off the boundary form a 7 x 7 x 7 block,
    // hence the 343 unknowns expected below.
    const SimplexMeshes::Volume cube = SimplexMeshes::Cube(8);
    const Valdor::UnitAreaMatrices whole = Valdor::AssembleUnitVolume(cube.vertices, cube.tetrahedra, false);
    const Valdor::InteriorProblem interior =
        Valdor::RestrictToInterior(whole, Valdor::BoundaryOf(cube.tetrahedra, cube.vertices.size()));
    ASSERT_EQ(interior.matrices.Size(), 343u);
    const Eigen::VectorXd values = DenseEigenvalues(interior.matrices.S, interior.matrices.M);
    const double pi2 = M_PI * M_PI;
    // With the boundary held at 0 the values are π²(a² + b² + c²) with a, b, c ≥ 1: 3 from
    // (1,1,1), then 6 from the three orders of (2,1,1). There is no zero eigenvalue here, so
    // values[0] is already compared with a relative tolerance.
    EXPECT_NEAR(values[0], 3 * pi2, 0.08 * 3 * pi2);
    for (int k = 1; k <= 3; k++) EXPECT_NEAR(values[k], 6 * pi2, 0.18 * 6 * pi2) << k;
    // The next exact value is 9π², from (2,2,1), so a bound of 8π² shows that 6π² occurs three
    // times and not four.
    EXPECT_GT(values[4], 8 * pi2);
}

// The reference tetrahedron (volume 1/6) by hand: barycentric gradients −(1,1,1), e_x, e_y, e_z, so
// S = vol · ∇λ_i·∇λ_j scaled by vol^(−1/3), and the masses of volume 1.
TEST(Tetrahedra, ReferenceTetrahedronByHand)
{
    const std::vector<Point<double, 3>> p = {Point<double, 3>(0.0, 0.0, 0.0), Point<double, 3>(1.0, 0.0, 0.0),
                                             Point<double, 3>(0.0, 1.0, 0.0),
                                             Point<double, 3>(0.0, 0.0, 1.0)};
    // The volume 1/6 times the scaling (1/6)^(−1/3) is 6^(−2/3), which equals ∛6 / 6, about 0.303.
    const double s = std::cbrt(6.0) / 6.0;
    Eigen::Matrix4d S;
    // Row 0 is −(1,1,1) against itself (3) and against each axis vector (−1); the axis vectors are
    // orthogonal, hence the zeros. Each row sums to 0 because a constant function has no gradient.
    S << 3, -1, -1, -1, -1, 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1;
    S *= s;
    // Either orientation of the corners, and a copy with an unused vertex first, give the same matrices.
    for (const std::vector<SimplexIndex<3, int>>& tetrahedra :
         {std::vector<SimplexIndex<3, int>>{{{0, 1, 2, 3}}},
          std::vector<SimplexIndex<3, int>>{{{0, 2, 1, 3}}}})
    {
        const Valdor::UnitAreaMatrices consistent = Valdor::AssembleUnitVolume(p, tetrahedra, false);
        const Valdor::UnitAreaMatrices lumped = Valdor::AssembleUnitVolume(p, tetrahedra, true);
        EXPECT_NEAR(consistent.area, 1.0 / 6.0, 1e-15);
        EXPECT_LT((Dense(consistent.S) - S).cwiseAbs().maxCoeff(), 1e-14);
        // The consistent mass at volume 1 is 1/10 on the diagonal and 1/20 elsewhere; its sixteen
        // entries add up to 4/10 + 12/20 = 1.
        EXPECT_LT((Dense(consistent.M) - (Eigen::Matrix4d::Ones() + Eigen::Matrix4d::Identity()) / 20.0)
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-15);
        // Lumping moves each row's sum to the diagonal: 1/10 + 3/20 = 1/4.
        EXPECT_LT((Dense(lumped.M) - Eigen::Matrix4d::Identity() / 4.0).cwiseAbs().maxCoeff(), 1e-15);
        // The first stored entry of each row of S is the diagonal one, whatever the order of the
        // corners.
        for (size_t i = 0; i < 4; i++) EXPECT_EQ(consistent.S[i][0].column, static_cast<int>(i));
    }
}

// Scaling and moving the mesh does not change the matrices of volume 1; the vertices no tetrahedron
// uses are left out; a flat tetrahedron and an index outside the vertices are refused.
TEST(Tetrahedra, InvariancesAndErrors)
{
    // Three cells a side give 64 vertices and 162 tetrahedra, six to a cell; the error text at the
    // end of this test depends on both numbers.
    SimplexMeshes::Volume cube = SimplexMeshes::Cube(3);
    const Valdor::UnitAreaMatrices unit = Valdor::AssembleUnitVolume(cube.vertices, cube.tetrahedra, false);
    SimplexMeshes::Volume big = cube;
    for (Point<double, 3>& q : big.vertices) q = q * 2.5 + Point<double, 3>(1.0, -2.0, 3.0);
    // The unused vertex goes in front, so every used vertex has a mesh index one above its matrix
    // row. At the end it would leave the numbering as it was and test less.
    big.vertices.insert(big.vertices.begin(), Point<double, 3>(7.0, 7.0, 7.0));
    for (SimplexIndex<3, int>& t : big.tetrahedra)
        for (unsigned k = 0; k < 4; k++) t[k]++;
    const Valdor::UnitAreaMatrices scaled = Valdor::AssembleUnitVolume(big.vertices, big.tetrahedra, false);
    // The volume reported is that of the input, 2.5³ = 15.625, although the matrices are those of
    // volume 1.
    EXPECT_NEAR(scaled.area, 2.5 * 2.5 * 2.5, 1e-12);
    ASSERT_EQ(scaled.Size(), unit.Size());
    // Row 0 belongs to mesh vertex 1, since vertex 0 is in no tetrahedron; meshVertexCount still
    // counts that vertex.
    EXPECT_EQ(scaled.vertexOf.front(), 1);
    EXPECT_EQ(scaled.meshVertexCount, big.vertices.size());
    EXPECT_LT((Dense(scaled.S) - Dense(unit.S)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((Dense(scaled.M) - Dense(unit.M)).cwiseAbs().maxCoeff(), 1e-14);

    // Returns the message of the exception, or "no error" when none is thrown, so that a missing
    // refusal shows up as a failed comparison.
    auto errorOf = [](const SimplexMeshes::Volume& v)
    {
        try
        {
            Valdor::AssembleUnitVolume(v.vertices, v.tetrahedra, false);
        }
        catch (const std::exception& e)
        {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    SimplexMeshes::Volume flat = cube;
    flat.tetrahedra.push_back({{0, 1, 2, 3}}); // four points on one line
    EXPECT_NE(errorOf(flat).find("flat tetrahedra"), std::string::npos) << errorOf(flat);
    SimplexMeshes::Volume outside = cube;
    // Index 64 is one past the last vertex, 63. The tetrahedron is appended after numbers 0 to
    // 161, so the message calls it 162.
    outside.tetrahedra.push_back({{0, 1, 2, 64}});
    EXPECT_EQ(errorOf(outside),
              "[ERROR] Vertex index out of range in tetrahedron 162: 64 (the mesh has 64 vertices)\n");
}

// One volume mesh written in the three formats: in gmsh with node tags out of order and apart, with
// other sections and elements (lines, triangles) to step over.
std::string MeditText(const SimplexMeshes::Volume& v)
{
    // Seventeen significant digits bring a double back unchanged from text, which the exact
    // comparisons in SameMeshFromMeditAndGmsh rely on. The two gmsh writers set the same
    // precision.
    std::ostringstream out;
    out.precision(17);
    out << "MeshVersionFormatted 2\n# a comment\nDimension\n3\nVertices\n" << v.vertices.size() << "\n";
    for (const Point<double, 3>& p : v.vertices) out << p[0] << " " << p[1] << " " << p[2] << " 0\n";
    // The reader has to step over the Triangles section to reach the tetrahedra. Medit indices
    // start at 1, hence the + 1 on each corner; the last number on a line is a reference label,
    // not a corner.
    out << "Triangles\n1\n1 2 3 0\nTetrahedra\n" << v.tetrahedra.size() << "\n";
    for (const SimplexIndex<3, int>& t : v.tetrahedra)
        out << t[0] + 1 << " " << t[1] + 1 << " " << t[2] + 1 << " " << t[3] + 1 << " 7\n";
    out << "Corners\n2\n1 2\nEnd\n";
    return out.str();
}

// Node tags fall by 3 from 1000 (vertex 0 is 1000, vertex 1 is 997, vertex 63 is 811), so a reader
// that takes a tag for a position fails. They stay distinct, and positive up to vertex 333.
long long TagOf(size_t v)
{
    return 1000 - 3 * static_cast<long long>(v);
}

// In format 2.2 each element line gives its number, its type, how many tags follow, those tags and
// then the nodes. The line and the tetrahedra carry two tags and the triangle none, so the nodes
// are found only by reading that count.
std::string Gmsh2Text(const SimplexMeshes::Volume& v)
{
    std::ostringstream out;
    out.precision(17);
    out << "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n1\n3 1 \"solid\"\n$EndPhysicalNames\n";
    out << "$Nodes\n" << v.vertices.size() << "\n";
    for (size_t i = 0; i < v.vertices.size(); i++)
        out << TagOf(i) << " " << v.vertices[i][0] << " " << v.vertices[i][1] << " " << v.vertices[i][2]
            << "\n";
    // The count is two above the tetrahedra for the line written first and the triangle written
    // last; the tetrahedra between them take the numbers from 2 on.
    out << "$EndNodes\n$Elements\n"
        << v.tetrahedra.size() + 2 << "\n1 1 2 0 1 " << TagOf(0) << " " << TagOf(1) << "\n";
    for (size_t t = 0; t < v.tetrahedra.size(); t++)
    {
        out << t + 2 << " 4 2 1 1";
        for (unsigned k = 0; k < 4; k++) out << " " << TagOf(static_cast<size_t>(v.tetrahedra[t][k]));
        out << "\n";
    }
    out << v.tetrahedra.size() + 2 << " 2 0 " << TagOf(0) << " " << TagOf(1) << " " << TagOf(2) << "\n";
    out << "$EndElements\n";
    return out.str();
}

// In format 4.1 nodes and elements come in blocks whose header gives the entity and the count. A
// node block lists all its tags before any coordinates, hence two loops per block, and the element
// type stands in the block header instead of on each line.
std::string Gmsh4Text(const SimplexMeshes::Volume& v)
{
    std::ostringstream out;
    out.precision(17);
    const size_t n = v.vertices.size(), half = n / 2;
    out << "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n$Entities\n0 0 0 1\n1 0 0 0 1 1 1 0 0\n$EndEntities\n";
    out << "$Nodes\n2 " << n << " 1 1000\n";
    // A block of nodes on a surface entity (parametric, with u v after x y z), then a volume block.
    out << "2 1 1 " << half << "\n";
    for (size_t i = 0; i < half; i++) out << TagOf(i) << "\n";
    for (size_t i = 0; i < half; i++)
        out << v.vertices[i][0] << " " << v.vertices[i][1] << " " << v.vertices[i][2] << " 0.5 0.25\n";
    out << "3 1 0 " << n - half << "\n";
    for (size_t i = half; i < n; i++) out << TagOf(i) << "\n";
    for (size_t i = half; i < n; i++)
        out << v.vertices[i][0] << " " << v.vertices[i][1] << " " << v.vertices[i][2] << "\n";
    out << "$EndNodes\n$Elements\n2 " << v.tetrahedra.size() + 1 << " 1 " << v.tetrahedra.size() + 1 << "\n";
    out << "2 1 2 1\n1 " << TagOf(0) << " " << TagOf(1) << " " << TagOf(2) << "\n";
    out << "3 1 4 " << v.tetrahedra.size() << "\n";
    for (size_t t = 0; t < v.tetrahedra.size(); t++)
    {
        out << t + 2;
        for (unsigned k = 0; k < 4; k++) out << " " << TagOf(static_cast<size_t>(v.tetrahedra[t][k]));
        out << "\n";
    }
    out << "$EndElements\n";
    return out.str();
}

// Sends the text through a real file as a user's mesh would go. The suffix picks the reader, and
// the gmsh reader tells 2.2 from 4.1 by the header. Exceptions pass through to the caller, which
// ReaderErrors needs.
SimplexMeshes::Volume ReadVolume(const std::string& bytes, const std::string& suffix)
{
    const std::string path = WriteTemporaryFile(bytes, suffix);
    const std::string text = MeshFormats::ReadFileBytes(path);
    SimplexMeshes::Volume v;
    if (suffix == ".mesh")
        MeshFormats::ReadMedit(path, text, v.vertices, v.tetrahedra);
    else
        MeshFormats::ReadGmsh(path, text, v.vertices, v.tetrahedra);
    return v;
}

TEST(Tetrahedra, SameMeshFromMeditAndGmsh)
{
    SimplexMeshes::Volume cube = SimplexMeshes::Cube(3);
    // Factors such as 0.7 and 1/3 have no exact binary form, so the coordinates need all their
    // digits in the text.
    for (Point<double, 3>& p : cube.vertices) p = p * 0.7 + Point<double, 3>(0.1, 1.0 / 3.0, -2.0);
    const Valdor::UnitAreaMatrices reference =
        Valdor::AssembleUnitVolume(cube.vertices, cube.tetrahedra, false);
    for (auto [text, suffix] : {std::pair(MeditText(cube), ".mesh"), std::pair(Gmsh2Text(cube), ".msh"),
                                std::pair(Gmsh4Text(cube), ".msh")})
    {
        const SimplexMeshes::Volume read = ReadVolume(text, suffix);
        ASSERT_EQ(read.vertices.size(), cube.vertices.size()) << text.substr(0, 40);
        ASSERT_EQ(read.tetrahedra.size(), cube.tetrahedra.size());
        // Vertices must come back in the order of the file, not sorted by tag, and with identical
        // bits.
        for (size_t i = 0; i < cube.vertices.size(); i++)
            for (unsigned d = 0; d < 3; d++) ASSERT_EQ(read.vertices[i][d], cube.vertices[i][d]);
        for (size_t t = 0; t < cube.tetrahedra.size(); t++)
            for (unsigned k = 0; k < 4; k++) ASSERT_EQ(read.tetrahedra[t][k], cube.tetrahedra[t][k]);
        const Valdor::UnitAreaMatrices m = Valdor::AssembleUnitVolume(read.vertices, read.tetrahedra, false);
        // Equal input in equal order runs the same arithmetic, so the matrices are compared
        // without a tolerance.
        EXPECT_EQ(Dense(m.S), Dense(reference.S));
        EXPECT_EQ(Dense(m.M), Dense(reference.M));
    }
}

// Errors name the file and, where there is one, the line.
TEST(Tetrahedra, ReaderErrors)
{
    const std::string medit =
        "MeshVersionFormatted 1\nDimension 3\nVertices\n4\n0 0 0 0\n1 0 0 0\n0 1 0 0\n0 0 1 0\n";
    const std::string gmsh2 =
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 1\n"
        "$EndNodes\n";
    struct Case
    {
        std::string text, suffix, error; // the error after "<path>"
    };
    // The counts of a billion or so stand over files of a few lines: the reader must report the
    // early end, not fail while making room for the declared number.
    const std::vector<Case> cases = {
        {"Vertices\n", ".mesh", ": not a Medit mesh file: it does not begin with MeshVersionFormatted\n"},
        {"MeshVersionFormatted 1\nDimension 2\n", ".mesh", " line 2: only meshes of dimension 3 are read\n"},
        {medit + "Tetrahedra\n1\n1 2 3 5 0\nEnd\n", ".mesh",
         " line 11: tetrahedron 0 has vertex index 5 outside 1 .. 4\n"},
        {medit + "Tetrahedra\n1000000000\n1 2 3 4 0\n", ".mesh",
         ": the file ends after 1 of its 1000000000 Tetrahedra\n"},
        {"MeshVersionFormatted 1\nVertices\n2000000000\n0 0 0 0\n", ".mesh",
         ": the file ends after 1 of its 2000000000 Vertices\n"},
        {medit + "Tetrahedra\n1\n1 2 x 4 0\n", ".mesh",
         " line 11: tetrahedron 0 has a corner that is not a vertex index: x\n"},
        {medit + "End\n", ".mesh", ": the mesh holds no tetrahedra (section Tetrahedra)\n"},
        {"$MeshFormat\n2.2 1 8\n$EndMeshFormat\n", ".msh",
         " line 2: binary gmsh files are not read, only ASCII ones\n"},
        {"$MeshFormat\n4.0 0 8\n$EndMeshFormat\n", ".msh",
         " line 2: gmsh files of version 4.0 are not read, only of versions 2.2 and 4.1\n"},
        {gmsh2 + "$Elements\n1\n1 4 0 1 2 3 9\n$EndElements\n", ".msh",
         " line 13: element 1 has node 9, which the file does not define\n"},
        {gmsh2 + "$Elements\n1\n1 2 0 1 2 3\n$EndElements\n", ".msh",
         ": the mesh holds no tetrahedra (elements of type 4)\n"},
        {gmsh2 + "$Elements\n900000000\n1 4 0 1 2 3 4\n", ".msh", ": the file ends inside its $Elements\n"},
        {"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n2\n1 0 0 0\n1 1 0 0\n$EndNodes\n", ".msh",
         " line 7: node 1 is defined twice\n"},
        {"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n1\n1 0 zero 0\n$EndNodes\n", ".msh",
         " line 6: the node coordinate is not a number: zero\n"},
    };
    for (const Case& c : cases)
    {
        std::string error = "no error";
        try
        {
            ReadVolume(c.text, c.suffix);
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
        // ReadVolume writes a file of its own: compare what follows its name.
        const size_t start = error.find(c.suffix);
        // The text "no error" contains neither suffix, so a case that raises nothing stops here.
        ASSERT_NE(start, std::string::npos) << error;
        EXPECT_EQ(error.substr(0, 8), "[ERROR] ") << error;
        EXPECT_EQ(error.substr(start + c.suffix.size()), c.error) << c.text;
    }
}
} // namespace
