// The Laplacian of the intrinsic Delaunay triangulation: the cotangent Laplacian where the mesh is
// Delaunay already, the Delaunay mesh's where it is not, and a valid Laplacian on meshes that the
// cotangent one cannot take (non-manifold, non-orientable, zero-area triangles).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "SimplexMeshes.h"
#include "Valdor/Boundary"
#include "Valdor/IntrinsicDelaunay"
#include "Valdor/UnitAreaMatrices"

namespace
{
using SimplexMeshes::Dense;
using SimplexMeshes::DenseEigenvalues;
using SimplexMeshes::Surface;

double MaxDifference(const SparseMatrix<double, int>& A, const SparseMatrix<double, int>& B)
{
    return (Dense(A) - Dense(B)).cwiseAbs().maxCoeff();
}

double LargestOffDiagonal(const Eigen::MatrixXd& S)
{
    double largest = -INFINITY;
    for (Eigen::Index i = 0; i < S.rows(); i++)
        for (Eigen::Index j = 0; j < S.cols(); j++)
            if (i != j && S(i, j) != 0) largest = std::max(largest, S(i, j));
    return largest;
}

// On Delaunay meshes (a sphere of nearly equilateral triangles, a grid of acute ones) nothing is flipped
// or mollified and the matrices are the cotangent ones.
TEST(IntrinsicDelaunay, CotangentLaplacianOnDelaunayMeshes)
{
    const std::vector<std::pair<std::string, Surface>> meshes = {
        {"icosphere", SimplexMeshes::Icosphere(2)},
        {"acute grid", SimplexMeshes::Grid(6, 0.3, false)},
        {"right grid", SimplexMeshes::Grid(5)}};
    for (const auto& [name, mesh] : meshes)
        for (bool lump : {false, true})
        {
            Valdor::IntrinsicStatistics done;
            const Valdor::UnitAreaMatrices intrinsic =
                Valdor::AssembleIntrinsicUnitArea(mesh.vertices, mesh.triangles, lump, &done);
            const Valdor::UnitAreaMatrices cotan =
                Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, lump);
            EXPECT_EQ(done.flips, 0u) << name;
            EXPECT_EQ(done.mollification, 0.0) << name;
            EXPECT_NEAR(intrinsic.area, cotan.area, 1e-12 * cotan.area) << name;
            EXPECT_EQ(intrinsic.vertexOf, cotan.vertexOf) << name;
            EXPECT_LT(MaxDifference(intrinsic.S, cotan.S), 1e-12) << name << " " << lump;
            EXPECT_LT(MaxDifference(intrinsic.M, cotan.M), 1e-15) << name << " " << lump;
            // The same rows in the same canonical order as the cotangent matrices.
            for (size_t i = 0; i < cotan.Size(); i++)
            {
                ASSERT_EQ(intrinsic.S.RowSize(i), cotan.S.RowSize(i)) << name;
                ASSERT_EQ(intrinsic.M.RowSize(i), cotan.M.RowSize(i)) << name;
                for (size_t k = 0; k < cotan.S.RowSize(i); k++)
                    EXPECT_EQ(intrinsic.S[i][k].column, cotan.S[i][k].column);
            }
        }
}

// A parallelogram cut by its long diagonals has obtuse triangles and positive off-diagonal cotangent
// entries; its intrinsic Delaunay triangulation flips every long diagonal, which gives the Laplacian of
// the parallelogram cut by its short diagonals, the Delaunay triangulation of the same points.
TEST(IntrinsicDelaunay, FlipsObtuseMeshToTheDelaunayOne)
{
    const int n = 6;
    const Surface obtuse = SimplexMeshes::Grid(n, 0.3, true), acute = SimplexMeshes::Grid(n, 0.3, false);
    const Valdor::UnitAreaMatrices cotan = Valdor::AssembleUnitArea(obtuse.vertices, obtuse.triangles, false);
    ASSERT_GT(LargestOffDiagonal(Dense(cotan.S)), 0.1);
    for (bool lump : {false, true})
    {
        Valdor::IntrinsicStatistics done;
        const Valdor::UnitAreaMatrices intrinsic =
            Valdor::AssembleIntrinsicUnitArea(obtuse.vertices, obtuse.triangles, lump, &done);
        const Valdor::UnitAreaMatrices delaunay =
            Valdor::AssembleUnitArea(acute.vertices, acute.triangles, lump);
        EXPECT_EQ(done.flips, static_cast<size_t>(2 * n * n)); // each diagonal on front and back
        EXPECT_LE(LargestOffDiagonal(Dense(intrinsic.S)), 0.0);
        EXPECT_LT(MaxDifference(intrinsic.S, delaunay.S), 1e-12);
        EXPECT_LT(MaxDifference(intrinsic.M, delaunay.M), 1e-15);
    }
}

// What every intrinsic Laplacian must be: finite, S symmetric with non-positive off-diagonal entries and
// rows summing to 0, M symmetric with total 1, and one zero eigenvalue per component.
void ExpectValidLaplacian(const Surface& mesh, int components, const std::string& name)
{
    for (bool lump : {false, true})
    {
        const Valdor::UnitAreaMatrices m =
            Valdor::AssembleIntrinsicUnitArea(mesh.vertices, mesh.triangles, lump);
        const Eigen::MatrixXd S = Dense(m.S), M = Dense(m.M);
        EXPECT_TRUE(S.allFinite() && M.allFinite()) << name;
        EXPECT_LT((S - S.transpose()).cwiseAbs().maxCoeff(), 1e-12) << name;
        EXPECT_EQ((M - M.transpose()).cwiseAbs().maxCoeff(), 0.0) << name;
        EXPECT_LE(LargestOffDiagonal(S), 0.0) << name;
        EXPECT_LT(S.rowwise().sum().cwiseAbs().maxCoeff(), 1e-10 * S.diagonal().maxCoeff()) << name;
        EXPECT_NEAR(M.sum(), 1.0, 1e-12) << name;
        EXPECT_EQ(Valdor::PatternComponents(m.S).count, components) << name;
        const Eigen::VectorXd values = DenseEigenvalues(m.S, m.M);
        // The dense solver's zeros are exact to rounding of the largest eigenvalue (a sliver makes it
        // large); the smallest non-zero eigenvalue of these surfaces of area 1 is above 1.
        const double rounding = 1e-12 * values[values.size() - 1] + 1e-9;
        for (int k = 0; k < components; k++) EXPECT_LT(std::fabs(values[k]), rounding) << name << " " << k;
        EXPECT_GT(values[components], 1.0) << name;
    }
}

Surface ThreeSheetsOnOneEdge()
{
    Surface s;
    s.vertices = {Point<double, 3>(0.0, 0.0, 0.0), Point<double, 3>(1.0, 0.0, 0.0)};
    for (int sheet = 0; sheet < 3; sheet++)
    {
        const double angle = 2.0 + 2.1 * sheet;
        const int q = static_cast<int>(s.vertices.size());
        s.vertices.push_back(Point<double, 3>(0.0, std::cos(angle), std::sin(angle)));
        s.vertices.push_back(Point<double, 3>(1.0, std::cos(angle), std::sin(angle)));
        s.vertices.push_back(Point<double, 3>(0.5, 2 * std::cos(angle), 2 * std::sin(angle)));
        s.triangles.push_back({0, 1, q + 1});
        s.triangles.push_back({0, q + 1, q});
        s.triangles.push_back({q, q + 1, q + 2});
    }
    return s;
}

Surface TwoSpheresOnOneVertex()
{
    Surface s = SimplexMeshes::Icosphere(1);
    const Point<double, 3> touch = s.vertices[0];
    const int n = static_cast<int>(s.vertices.size());
    // The second sphere is the first mirrored through the vertex 0 they share.
    for (int v = 1; v < n; v++) s.vertices.push_back(touch * 2.0 - s.vertices[static_cast<size_t>(v)]);
    const size_t triangles = s.triangles.size();
    for (size_t t = 0; t < triangles; t++)
    {
        SimplexIndex<2, int> copy = s.triangles[t];
        for (unsigned k = 0; k < 3; k++) copy[k] = copy[k] == 0 ? 0 : copy[k] + n - 1;
        s.triangles.push_back(copy);
    }
    return s;
}

Surface MoebiusStrip(int n)
{
    Surface s;
    for (int i = 0; i < n; i++)
    {
        const double u = 2 * M_PI * i / n;
        for (double v : {-0.3, 0.3})
            s.vertices.push_back(Point<double, 3>((1 + v * std::cos(u / 2)) * std::cos(u),
                                                  (1 + v * std::cos(u / 2)) * std::sin(u),
                                                  v * std::sin(u / 2)));
    }
    for (int i = 0; i < n; i++)
    {
        const int a = 2 * i, b = 2 * i + 1;
        // Past the last column the strip comes back with its sides exchanged.
        const int c = i + 1 < n ? 2 * i + 2 : 1, d = i + 1 < n ? 2 * i + 3 : 0;
        s.triangles.push_back({a, c, d});
        s.triangles.push_back({a, d, b});
    }
    return s;
}

// A square with a zero-area triangle along its bottom edge (its vertex m on the edge's middle), a
// repeated triangle and a sliver.
Surface SquareWithDegenerateTriangles()
{
    Surface s = SimplexMeshes::Grid(2);
    const int m = static_cast<int>(s.vertices.size());
    s.vertices.push_back(Point<double, 3>(0.25, 0.0, 0.0));
    s.vertices.push_back(Point<double, 3>(1.0, 0.5 + 1e-9, 0.0));
    // Grid(2) has (0, 1, 4) over the bottom left cell: split it at m, with the flat (0, m, 1) beside it.
    s.triangles[0] = {0, m, 4};
    s.triangles.push_back({m, 1, 4});
    s.triangles.push_back({0, m, 1});
    s.triangles.push_back(s.triangles[3]);
    s.triangles.push_back({2, 5, m + 1}); // a sliver along the right edge
    return s;
}

// The cotangent Laplacian by its textbook formula, S_ij = −Σ ½ cot of the angles opposite edge ij over
// every triangle at the edge (three at a non-manifold edge, either orientation), on a surface of area 1.
Eigen::MatrixXd TextbookCotangent(const Surface& mesh)
{
    const Eigen::Index n = static_cast<Eigen::Index>(mesh.vertices.size());
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(n, n);
    for (const SimplexIndex<2, int>& t : mesh.triangles)
        for (unsigned k = 0; k < 3; k++)
        {
            const int i = t[(k + 1) % 3], j = t[(k + 2) % 3];
            const Point<double, 3> u = mesh.vertices[i] - mesh.vertices[t[k]],
                                   v = mesh.vertices[j] - mesh.vertices[t[k]];
            const Point<double, 3> cross(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                         u[0] * v[1] - u[1] * v[0]);
            const double w = 0.5 * Dot(u, v) / std::sqrt(Dot(cross, cross));
            S(i, j) -= w, S(j, i) -= w, S(i, i) += w, S(j, j) += w;
        }
    return S;
}

// Where nothing needs flipping, the intrinsic Laplacian of a non-manifold or non-orientable mesh is the
// textbook one: the cover sums the cotangents of every sheet at an edge, whatever the orientations.
TEST(IntrinsicDelaunay, TextbookCotangentsOnNonManifoldAndNonOrientableMeshes)
{
    for (const auto& [name, mesh] : std::vector<std::pair<std::string, Surface>>{
             {"three sheets on one edge", ThreeSheetsOnOneEdge()}, {"Moebius strip", MoebiusStrip(16)}})
    {
        Valdor::IntrinsicStatistics done;
        const Valdor::UnitAreaMatrices m =
            Valdor::AssembleIntrinsicUnitArea(mesh.vertices, mesh.triangles, false, &done);
        ASSERT_EQ(done.flips, 0u) << name;
        ASSERT_EQ(m.Size(), mesh.vertices.size());
        EXPECT_LT((Dense(m.S) - TextbookCotangent(mesh)).cwiseAbs().maxCoeff(), 1e-12) << name;
    }
}

TEST(IntrinsicDelaunay, ValidLaplacianOnMeshesTheCotangentOneCannotTake)
{
    ExpectValidLaplacian(ThreeSheetsOnOneEdge(), 1, "three sheets on one edge");
    ExpectValidLaplacian(TwoSpheresOnOneVertex(), 1, "two spheres on one vertex");
    ExpectValidLaplacian(MoebiusStrip(16), 1, "Moebius strip");
    ExpectValidLaplacian(SquareWithDegenerateTriangles(), 1, "zero-area triangles");
    Surface several = ThreeSheetsOnOneEdge();
    SimplexMeshes::Append(several, TwoSpheresOnOneVertex(), Point<double, 3>(5.0, 0.0, 0.0));
    SimplexMeshes::Append(several, MoebiusStrip(12), Point<double, 3>(-5.0, 0.0, 0.0));
    ExpectValidLaplacian(several, 3, "three components");

    // The cotangent Laplacian refuses the zero-area triangle.
    const Surface degenerate = SquareWithDegenerateTriangles();
    EXPECT_THROW(Valdor::AssembleUnitArea(degenerate.vertices, degenerate.triangles, false), std::exception);
}

// A grid with its inner vertices moved at random has obtuse triangles: the intrinsic weights are all
// non-negative, and flips keep the area of the flat square.
TEST(IntrinsicDelaunay, NoNegativeWeightOnARandomObtuseMesh)
{
    Surface mesh = SimplexMeshes::Grid(10);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> shift(-0.03, 0.03);
    for (Point<double, 3>& p : mesh.vertices)
        if (p[0] > 0 && p[0] < 1 && p[1] > 0 && p[1] < 1)
            p = p + Point<double, 3>(shift(random), shift(random), 0.0);
    const Valdor::UnitAreaMatrices cotan = Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, false);
    ASSERT_GT(LargestOffDiagonal(Dense(cotan.S)), 0.0);
    ASSERT_NEAR(cotan.area, 1.0, 1e-12); // no triangle folded over
    Valdor::IntrinsicStatistics done;
    const Valdor::UnitAreaMatrices intrinsic =
        Valdor::AssembleIntrinsicUnitArea(mesh.vertices, mesh.triangles, false, &done);
    EXPECT_GT(done.flips, 0u);
    EXPECT_NEAR(intrinsic.area, 1.0, 1e-12);
    ExpectValidLaplacian(mesh, 1, "random obtuse grid");
}

TEST(IntrinsicDelaunay, Errors)
{
    const Surface grid = SimplexMeshes::Grid(2);
    Surface outside = grid;
    outside.triangles.push_back({0, 1, 9});
    try
    {
        Valdor::AssembleIntrinsicUnitArea(outside.vertices, outside.triangles, false);
        ADD_FAILURE() << "no error";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(),
                     "[ERROR] Vertex index out of range in triangle 8: 9 (the mesh has 9 vertices)\n");
    }
    Surface nonFinite = grid;
    nonFinite.vertices[4] = Point<double, 3>(NAN, 0.0, 0.0);
    EXPECT_THROW(Valdor::AssembleIntrinsicUnitArea(nonFinite.vertices, nonFinite.triangles, false),
                 std::exception);
}
} // namespace
