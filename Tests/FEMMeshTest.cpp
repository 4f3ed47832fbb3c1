// Metric tensors, area normalisation and the global mass, differential and stiffness matrices,
// checked against plane geometry computed from the 3D positions.
#include <gtest/gtest.h>

#include "DeathTestText.h"
#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/FEMMesh"
#include "Valdor/UnitAreaMatrices"

namespace
{
using MeshMaker::Triangle;
using Point3 = Point<double, 3>;
using Matrix = SparseMatrix<double, int>;
using Row = std::vector<std::pair<int, double>>;
using Triangles = std::vector<SimplexIndex<2, int>>;

// A mesh record with its metrics set from the positions.
struct Embedded
{
    // Must stay declared before mesh: members are initialised in declaration order, and mesh is
    // constructed from the triangle array held here.
    MeshMaker::Mesh source;
    FEM::Mesh mesh;

    explicit Embedded(MeshMaker::Mesh m, bool normalise = true)
        : source(std::move(m)), mesh(source.triangles.data(), source.triangles.size())
    {
        // The metrics depend on the positions only through this callback, which is asked for a
        // vertex by its index.
        mesh.SetMetricFromEmbedding([this](unsigned int v) { return source.vertices[v]; });
        // Tests that compare with areas or lengths of the original positions pass normalise =
        // false; the others work on a surface of total area 1.
        if (normalise) mesh.SetArea(1.0);
    }
};

MeshMaker::Mesh MeshOf(std::vector<Point3> vertices, Triangles triangles)
{
    return {vertices, triangles};
}

// The same surface with every other face turned round.
MeshMaker::Mesh HalfFlipped(MeshMaker::Mesh mesh)
{
    // Swapping corners 1 and 2 of triangles 1, 3, 5 and so on reverses their orientation but moves
    // no vertex. Areas and angles stay the same, so the matrices must not change, while some
    // neighbours now run their common edge in the same direction.
    for (size_t t = 1; t < mesh.triangles.size(); t += 2)
        std::swap(mesh.triangles[t][1], mesh.triangles[t][2]);
    return mesh;
}

// Keeps the stored order of the entries, so comparing two rows with == also checks where the
// diagonal and the other columns stand.
Row RowOf(const Matrix& matrix, size_t i)
{
    Row row;
    for (size_t k = 0; k < matrix.RowSize(i); k++) row.push_back({matrix[i][k].column, matrix[i][k].value});
    return row;
}

double Norm(const Point3& v)
{
    return std::sqrt(Dot(v, v));
}
// The length of the result is twice the area of the triangle spanned by a and b, which is why the
// callers divide by 2.
Point3 Cross(const Point3& a, const Point3& b)
{
    return Point3(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

// The classic cotangent Laplacian from the positions: −(cot α + cot β)/2 off the diagonal.
std::map<std::pair<int, int>, double> CotangentLaplacian(const MeshMaker::Mesh& m)
{
    // Writing through operator[] creates an entry even when the weight is 0, so the map's size
    // counts the pairs of vertices joined by an edge, plus the diagonal, and not just the non-zero
    // values.
    std::map<std::pair<int, int>, double> laplacian;
    for (const SimplexIndex<2, int>& t : m.triangles)
        for (int k = 0; k < 3; k++)
        {
            // Edge {i, j} lies opposite corner k, and the angle at k gives its weight.
            const int i = t[(k + 1) % 3], j = t[(k + 2) % 3];
            const Point3 u = m.vertices[i] - m.vertices[t[k]], v = m.vertices[j] - m.vertices[t[k]];
            // Dot over cross length is the cotangent. In the triangle O, X, Y the right angle at O
            // gives 0 / 1 / 2 = 0, and the 45° angle at X gives 1 / 1 / 2 = 0.5.
            const double w = Dot(u, v) / Norm(Cross(u, v)) / 2;
            // An inner edge is visited by both its triangles and collects both cotangents; a
            // boundary edge gets one. Adding the same weight to the two diagonal entries keeps
            // each row sum at zero.
            laplacian[{i, j}] -= w, laplacian[{j, i}] -= w;
            laplacian[{i, i}] += w, laplacian[{j, j}] += w;
        }
    return laplacian;
}

// Corners of the right triangle with unit legs and area 1/2 that many of the tests below use.
const Point3 O(0, 0, 0), X(1, 0, 0), Y(0, 1, 0);

TEST(FEMMesh, ConstructionCountsVerticesAndStartsFromIdentityMetrics)
{
    const Triangles triangles = {Triangle(0, 1, 2), Triangle(2, 1, 6)};
    const FEM::Mesh mesh(triangles.data(), triangles.size());
    // The count is the largest index plus one, 6 + 1, so the unused indices 3, 4 and 5 are
    // included.
    EXPECT_EQ(mesh.vertexCount, 7u);
    EXPECT_EQ(mesh.triangleCount, 2u);
    // Two triangles have six half-edges, and the shared edge {1, 2} takes up two of them.
    EXPECT_EQ(mesh.edges.edgeCount, 5u);
    for (const auto& g : mesh.metrics) EXPECT_EQ(g(0, 0) + g(1, 1) - g(0, 1) - g(1, 0), 2.0);

    // A null array is accepted together with a count of zero, and the matrices then have no rows.
    const FEM::Mesh empty(nullptr, 0);
    EXPECT_EQ(empty.vertexCount, 0u);
    EXPECT_EQ(empty.GetStiffnessMatrix().RowCount(), 0u);
}

TEST(FEMMesh, MetricIsTheFirstFundamentalFormAndSetAreaScalesToTheTotal)
{
    Embedded right(MeshOf({O, X, Y}, {Triangle(0, 1, 2)}), false);
    // A reference into the mesh, so the checks after SetArea see the scaled metric without
    // fetching it again.
    const SquareMatrix<double, 2>& g = right.mesh.metrics[0];
    EXPECT_EQ(g(0, 0), 1.0);
    EXPECT_EQ(g(0, 1), 0.0);
    EXPECT_EQ(g(1, 0), 0.0);
    EXPECT_EQ(g(1, 1), 1.0);
    // The area goes from 1/2 to 1, so the metric is multiplied by 2. Areas grow linearly with the
    // metric's coefficients, lengths with their square root.
    right.mesh.SetArea(1.0);
    EXPECT_DOUBLE_EQ(g(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(g(1, 1), 2.0);
    EXPECT_EQ(g(0, 1), 0.0);

    // Areas 1 and 3 become 0.25 and 0.75: both metrics are multiplied by 0.25.
    Embedded two(MeshOf({O, Point3(2, 0, 0), Point3(0, 1, 0), Point3(0, 0, 3)},
                        {Triangle(0, 1, 2), Triangle(0, 1, 3)}),
                 false);
    // Copied by value before SetArea, because the metric is changed in place.
    const double g00 = two.mesh.metrics[1](0, 0), g11 = two.mesh.metrics[1](1, 1);
    two.mesh.SetArea(1.0);
    // The area of a triangle is half the root of its metric's determinant. Here the determinant
    // was 4 · 1, giving area 1; scaled by 0.25 the coefficients are 1 and 0.25, and the area is
    // 0.5 / 2 = 0.25.
    EXPECT_DOUBLE_EQ(std::sqrt(two.mesh.metrics[0].Determinant()) / 2, 0.25);
    EXPECT_DOUBLE_EQ(std::sqrt(two.mesh.metrics[1].Determinant()) / 2, 0.75);
    EXPECT_DOUBLE_EQ(two.mesh.metrics[1](0, 0), 0.25 * g00);
    EXPECT_DOUBLE_EQ(two.mesh.metrics[1](1, 1), 0.25 * g11);

    // The off-diagonal coefficients are made exactly equal.
    Embedded skew(MeshOf({Point3(0.1, 0.7, 0.3), Point3(1.3, -0.2, 0.9), Point3(-0.4, 0.35, 1.7)},
                         {Triangle(0, 1, 2)}));
    EXPECT_EQ(skew.mesh.metrics[0](0, 1), skew.mesh.metrics[0](1, 0));
}

class FEMMeshDeathTest : public ::testing::Test
{
protected:
    // In this style GoogleTest runs the test binary again for each death test instead of
    // continuing in a plain fork, which matters once OpenMP threads exist in the process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FEMMeshDeathTest, DegenerateTriangleIsReportedInFiveLines)
{
    const auto run = []
    {
        // Only the last triangle is degenerate: its corners lie on the x axis, and its metric has
        // determinant 1 · 4 − 2 · 2 = 0. The brackets in the message hold its position, 3, and the
        // last line shows the two edge vectors from its first corner.
        Embedded mesh(MeshOf({O, X, Point3(2, 0, 0), Y, Point3(1, 1, 0)},
                             {Triangle(1, 3, 4), Triangle(0, 1, 3), Triangle(3, 1, 4), Triangle(0, 1, 2)}));
        // EXPECT_EXIT requires the statement to end the process. Reaching this line with status 0
        // also shows that a degenerate triangle is a warning and does not stop the run.
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                Exactly("[WARNING] Vanishing metric tensor determinant[3]\n"
                        "\t[0] = ( 0 , 0 , 0 )\n"
                        "\t[1] = ( 1 , 0 , 0 )\n"
                        "\t[2] = ( 2 , 0 , 0 )\n"
                        "\t( 1 , 0 , 0 )\t( 2 , 0 , 0 )\n"));
}

TEST_F(FEMMeshDeathTest, ReportsFromManyThreadsDoNotInterleave)
{
    const auto run = []
    {
        // Asks for eight threads whatever the machine offers, so that several can report at the
        // same time.
        omp_set_num_threads(8);
        Triangles triangles;
        // All three corners are the same vertex, so each of the 64 triangles causes a report.
        for (int t = 0; t < 64; t++) triangles.push_back(Triangle(t, t, t));
        FEM::Mesh mesh(triangles.data(), triangles.size());
        // SetArea is not called afterwards, as the total area is zero and could not be scaled to
        // another value.
        mesh.SetMetricFromEmbedding([](unsigned int) { return Point3(0, 0, 0); });
        std::exit(0);
    };
    // The anchors and the count demand exactly 64 whole blocks and nothing else. The order of the
    // triangles is left open, but a line of one report inside another breaks the match.
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
                "^(\\[WARNING\\] Vanishing metric tensor determinant\\[[0-9]+\\]\n"
                "(\t\\[[0-9]+\\] = \\( 0 , 0 , 0 \\)\n){3}"
                "\t\\( 0 , 0 , 0 \\)\t\\( 0 , 0 , 0 \\)\n){64}$");
}

TEST_F(FEMMeshDeathTest, NegativeVertexIndexEndsTheProcess)
{
    const Triangles triangles = {Triangle(0, 1, 2), Triangle(2, -4, 3)};
    // Handled turns the error thrown by the constructor into the printed message and status 2, as
    // the program's entry point would.
    EXPECT_EXIT(Handled([&] { FEM::Mesh(triangles.data(), triangles.size()); }), ::testing::ExitedWithCode(2),
                Exactly("[ERROR] FEM::Mesh: Vertex index out of range in triangle 1: -4\n"));
}

TEST(FEMMesh, DifferentialOfTwoTrianglesHoldsEachEdgesEndpoints)
{
    const std::vector<Point3> square = {O, X, Y, Point3(1, 1, 0)};
    // Rows follow the order in which edges first appear, where half-edge k of a triangle lies
    // opposite its corner k. A row holds −1 at the edge's start and +1 at its end, with ascending
    // columns.
    const std::vector<Row> expected = {
        {{1, -1.0}, {2, 1.0}}, // edge {1, 2}, run 1→2 first and 2→1 by the second triangle
        {{0, 1.0}, {2, -1.0}}, // 2→0
        {{0, -1.0}, {1, 1.0}}, // 0→1
        {{1, -1.0}, {3, 1.0}}, // 1→3
        {{2, 1.0}, {3, -1.0}}, // 3→2
    };
    // With the second face turned round both triangles run along {1, 2} the same way; the row keeps
    // the direction of the edge's first use instead of cancelling.
    for (const Triangles& triangles :
         {Triangles{Triangle(0, 1, 2), Triangle(2, 1, 3)}, Triangles{Triangle(0, 1, 2), Triangle(1, 2, 3)}})
    {
        const Embedded mesh(MeshOf(square, triangles));
        const Matrix d = mesh.mesh.GetDifferential();
        ASSERT_EQ(d.RowCount(), 5u);
        EXPECT_EQ(RowOf(d, 0), expected[0]);
        EXPECT_EQ(RowOf(d, 1), expected[1]);
        EXPECT_EQ(RowOf(d, 2), expected[2]);
        // Only the turned second face starts with vertex 1. Its first two half-edges then run 2→3
        // and 3→1, which changes rows 3 and 4; the first three rows come from the first triangle
        // and stay as they are.
        const bool flipped = triangles[1][0] == 1;
        EXPECT_EQ(RowOf(d, 3), flipped ? (Row{{2, -1.0}, {3, 1.0}}) : expected[3]); // 2→3 when flipped
        EXPECT_EQ(RowOf(d, 4), flipped ? (Row{{1, 1.0}, {3, -1.0}}) : expected[4]); // 3→1 when flipped
    }
}

TEST(FEMMesh, SingleTriangleRowsPutTheDiagonalFirst)
{
    const Embedded mesh(MeshOf({O, X, Y}, {Triangle(0, 1, 2)}));
    const Matrix mass = mesh.mesh.GetMassMatrix(false);
    // Columns are ascending except that the diagonal has changed places with the first entry. Row
    // 2 would be 0, 1, 2 and becomes 2, 1, 0.
    const std::vector<std::vector<int>> columns = {{0, 1, 2}, {1, 0, 2}, {2, 1, 0}};
    for (size_t i = 0; i < 3; i++)
        for (size_t k = 0; k < 3; k++)
        {
            EXPECT_EQ(mass[i][k].column, columns[i][k]);
            // For a triangle of area 1 the linear elements give 1/6 on the diagonal and 1/12
            // elsewhere; three of the first and six of the second add up to the area.
            EXPECT_DOUBLE_EQ(mass[i][k].value, mass[i][k].column == static_cast<int>(i) ? 1.0 / 6 : 1.0 / 12);
        }
    // The right angle at vertex 0 has legs of cotangent weight 1/2 each.
    const Matrix stiffness = mesh.mesh.GetStiffnessMatrix();
    const Row row0 = RowOf(stiffness, 0);
    ASSERT_EQ(row0.size(), 3u);
    // Both edges at vertex 0 lie opposite a 45° angle and get −0.5 each, and the diagonal balances
    // them. Scaling the triangle to area 1 leaves these values unchanged, since they depend on
    // angles only.
    const std::vector<std::pair<int, double>> expected = {{0, 1.0}, {1, -0.5}, {2, -0.5}};
    for (size_t k = 0; k < 3; k++)
    {
        EXPECT_EQ(row0[k].first, expected[k].first);
        EXPECT_NEAR(row0[k].second, expected[k].second, 1e-15);
    }
}

TEST(FEMMesh, UnusedVertexGetsEmptyRowsAndLumpedMassIsAThirdOfTheArea)
{
    const MeshMaker::Mesh torus = MeshMaker::Torus(9, 7);
    MeshMaker::Mesh withHole = torus;
    for (auto& t : withHole.triangles)
        for (int k = 0; k < 3; k++) t[k] += t[k] >= 5; // vertex 5 is used by no triangle
    // The new position takes index 5, and the positions behind it move up by one just as the
    // indices did, so the triangles keep their corners.
    withHole.vertices.insert(withHole.vertices.begin() + 5, Point3(9, 9, 9));

    // The areas are left unscaled because the expected masses below come from the raw positions.
    const Embedded mesh(withHole, false);
    const Matrix lumped = mesh.mesh.GetMassMatrix(true);
    const Matrix consistent = mesh.mesh.GetMassMatrix(false);
    const Matrix stiffness = mesh.mesh.GetStiffnessMatrix();
    ASSERT_EQ(lumped.RowCount(), withHole.vertices.size());
    EXPECT_EQ(lumped.RowSize(5), 0u);
    EXPECT_EQ(consistent.RowSize(5), 0u);
    EXPECT_EQ(stiffness.RowSize(5), 0u);

    std::vector<double> third(withHole.vertices.size(), 0.0);
    for (const auto& t : withHole.triangles)
    {
        const double area = Norm(Cross(withHole.vertices[t[1]] - withHole.vertices[t[0]],
                                       withHole.vertices[t[2]] - withHole.vertices[t[0]])) /
                            2;
        // Each corner receives a third of its triangle's area, which is what lumping puts on the
        // diagonal.
        for (int k = 0; k < 3; k++) third[t[k]] += area / 3;
    }
    for (size_t i = 0; i < lumped.RowCount(); i++)
    {
        // Row 5 has no entries, so its first one must not be read.
        if (i == 5) continue;
        ASSERT_EQ(lumped.RowSize(i), 1u);
        EXPECT_EQ(lumped[i][0].column, static_cast<int>(i));
        EXPECT_NEAR(lumped[i][0].value, third[i], 1e-14);
    }
}

struct ClosedCase
{
    std::string name;
    MeshMaker::Mesh mesh;
};

std::vector<ClosedCase> SurfaceCases()
{
    // Closed surfaces have two triangles at each edge, while the square adds boundary edges with
    // one. The flipped variants show whether a sign from the orientation leaks into the values.
    return {{"icosphere", MeshMaker::Icosphere(2)},
            {"icosphere, half flipped", HalfFlipped(MeshMaker::Icosphere(2))},
            {"torus", MeshMaker::Torus(13, 8)},
            {"torus, half flipped", HalfFlipped(MeshMaker::Torus(13, 8))},
            {"square with boundary, half flipped", HalfFlipped(MeshMaker::SquareGrid(5))}};
}

TEST(FEMMesh, StiffnessIsTheCotangentLaplacianWhateverTheOrientation)
{
    for (const ClosedCase& c : SurfaceCases())
    {
        SCOPED_TRACE(c.name);
        const Embedded mesh(c.mesh);
        const Matrix stiffness = mesh.mesh.GetStiffnessMatrix();
        // Computed from the unscaled positions although the mesh above has area 1: cotangents do
        // not change under uniform scaling, so the two agree.
        const auto expected = CotangentLaplacian(c.mesh);
        ASSERT_EQ(stiffness.RowCount(), c.mesh.vertices.size());
        size_t entries = 0;
        for (size_t i = 0; i < stiffness.RowCount(); i++)
        {
            double sum = 0, scale = 0;
            for (const auto& [column, value] : RowOf(stiffness, i))
            {
                const auto found = expected.find({static_cast<int>(i), column});
                ASSERT_NE(found, expected.end()) << "row " << i << " column " << column;
                EXPECT_NEAR(value, found->second, 1e-11) << "row " << i << " column " << column;
                sum += value, scale += std::fabs(value);
            }
            // Constants lie in the kernel of the stiffness matrix. The bound is relative to the
            // size of the row's entries, as cancelling them leaves a rounding error of that order.
            EXPECT_NEAR(sum, 0.0, 1e-13 * scale);
            entries += stiffness.RowSize(i);
        }
        // Each stored entry was found in the map above. As a row does not repeat a column, which
        // the next test checks, equal counts mean that no expected position is missing.
        EXPECT_EQ(entries, expected.size());
    }
}

TEST(FEMMesh, MassSumsToTheAreaAndRowsLineUpWithTheStiffness)
{
    for (const ClosedCase& c : SurfaceCases())
    {
        SCOPED_TRACE(c.name);
        const Embedded mesh(c.mesh);
        const Matrix consistent = mesh.mesh.GetMassMatrix(false), lumped = mesh.mesh.GetMassMatrix(true);
        const Matrix stiffness = mesh.mesh.GetStiffnessMatrix();
        double consistentSum = 0, lumpedSum = 0;
        for (size_t i = 0; i < stiffness.RowCount(); i++)
        {
            // Equal rows in equal order let consistent[i][k] and stiffness[i][k] be combined by
            // position, without searching for the column.
            ASSERT_EQ(consistent.RowSize(i), stiffness.RowSize(i));
            ASSERT_EQ(lumped.RowSize(i), 1u);
            EXPECT_EQ(lumped[i][0].column, stiffness[i][0].column);
            EXPECT_EQ(stiffness[i][0].column, static_cast<int>(i)) << "diagonal first";
            for (size_t k = 0; k < stiffness.RowSize(i); k++)
            {
                ASSERT_EQ(consistent[i][k].column, stiffness[i][k].column)
                    << "row " << i << " position " << k;
                consistentSum += consistent[i][k].value;
            }
            // Swapping the diagonal back with the smallest column gives strictly ascending columns.
            Row row = RowOf(stiffness, i);
            // Stays 0 when the diagonal already is the smallest column, and the swap then does
            // nothing. Columns 2, 1, 0 become 0, 1, 2.
            size_t smallest = 0;
            for (size_t k = 1; k < row.size(); k++)
                if (row[k].first < row[smallest].first) smallest = k;
            std::swap(row[0], row[smallest]);
            for (size_t k = 1; k < row.size(); k++) EXPECT_LT(row[k - 1].first, row[k].first);
            lumpedSum += lumped[i][0].value;
        }
        // Summing all entries integrates the constant 1 over the surface, which gives its area.
        // Lumping moves mass to the diagonal but keeps the total.
        EXPECT_NEAR(consistentSum, 1.0, 1e-12);
        EXPECT_NEAR(lumpedSum, 1.0, 1e-12);
    }
}

TEST(FEMMesh, ResultsDoNotDependOnTheNumberOfThreads)
{
    const MeshMaker::Mesh sphere = HalfFlipped(MeshMaker::Icosphere(4));
    // Remembered because the thread count is a setting of the process, and later tests should find
    // it as it was.
    const int threads = omp_get_max_threads();
    const auto build = [&](int count)
    {
        omp_set_num_threads(count);
        const Embedded mesh(sphere);
        std::vector<Matrix> matrices;
        matrices.push_back(mesh.mesh.GetMassMatrix(false));
        matrices.push_back(mesh.mesh.GetMassMatrix(true));
        matrices.push_back(mesh.mesh.GetEdgeMassMatrix());
        matrices.push_back(mesh.mesh.GetDifferential());
        matrices.push_back(mesh.mesh.GetStiffnessMatrix());
        return matrices;
    };
    // At least eight threads are requested, so the second build differs from the first even on a
    // machine with fewer cores.
    const std::vector<Matrix> one = build(1), many = build(std::max(threads, 8));
    omp_set_num_threads(threads);
    for (size_t m = 0; m < one.size(); m++)
    {
        ASSERT_EQ(one[m].RowCount(), many[m].RowCount());
        for (size_t i = 0; i < one[m].RowCount(); i++)
        {
            ASSERT_EQ(one[m].RowSize(i), many[m].RowSize(i));
            for (size_t k = 0; k < one[m].RowSize(i); k++)
            {
                // The structure must agree exactly; the values below may differ by rounding.
                ASSERT_EQ(one[m][i][k].column, many[m][i][k].column) << "matrix " << m << " row " << i;
                ASSERT_NEAR(one[m][i][k].value, many[m][i][k].value,
                            1e-15 * (1 + std::fabs(one[m][i][k].value)));
            }
        }
    }
}

// The loops of the assembly on the BusyPool (other work holds every core): every item once, at the sizes
// around the parallel threshold and a chunk's end.
TEST(FEMMesh, PooledLoopsRunEveryItemOnce)
{
    // A global switch, cleared again at the end so that later tests run on the OpenMP team.
    Valdor::Internal::busyPool = true;
    // Covers an empty range, a small one, both sides of the threshold, and a length that goes one
    // item beyond a further chunk.
    for (int count : {0, 5, int(Valdor::ParallelItems) - 1, int(Valdor::ParallelItems),
                      int(Valdor::ParallelItems) + FEM::PooledChunkItems + 1})
    {
        // Atomic counters, since items may run on different threads; an item run twice shows up as
        // 2 and a skipped one as 0.
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        FEM::ForEachItem(count, [&](int i) { runs[static_cast<size_t>(i)]++; });
        int wrong = 0;
        // Counting the wrong items gives one failure per size instead of one for each item.
        for (const std::atomic<int>& r : runs) wrong += r.load() != 1;
        EXPECT_EQ(wrong, 0) << count << " items";
    }
    Valdor::Internal::busyPool = false;
}

// The assembly on the BusyPool gives the matrices of the OpenMP team bit for bit (counts, rows and sorted
// sums are the same whoever fills a chunk), on a mesh whose triangle and row loops all reach the pool.
TEST(FEMMesh, PooledAssemblyGivesTheTeamsMatricesBitForBit)
{
    const MeshMaker::Mesh sphere = HalfFlipped(MeshMaker::Icosphere(7)); // 163,842 rows, 327,680 triangles
    // On a smaller mesh the loops would stay below the threshold, and the comparison would pass
    // without using the pool.
    ASSERT_GE(sphere.vertices.size(), size_t(Valdor::ParallelItems));
    const int threads = omp_get_max_threads();
    const auto build = [&](bool pooled)
    {
        Valdor::Internal::busyPool = pooled;
        // The pooled build leaves OpenMP a single thread, while the other asks for at least eight,
        // so the two builds really take different routes.
        omp_set_num_threads(pooled ? 1 : std::max(threads, 8));
        const Embedded mesh(sphere);
        std::vector<Matrix> matrices;
        matrices.push_back(mesh.mesh.GetMassMatrix(false));
        matrices.push_back(mesh.mesh.GetMassMatrix(true));
        matrices.push_back(mesh.mesh.GetDifferential());
        matrices.push_back(mesh.mesh.GetStiffnessMatrix());
        // Switch and thread count are put back within each build, so neither build affects the
        // other or a later test.
        Valdor::Internal::busyPool = false;
        omp_set_num_threads(threads);
        return matrices;
    };
    const std::vector<Matrix> team = build(false), pooled = build(true);
    for (size_t m = 0; m < team.size(); m++)
    {
        ASSERT_EQ(team[m].RowCount(), pooled[m].RowCount());
        // Row lengths are compared first, and a mismatch short-circuits the memcmp, which
        // therefore does not read past the shorter row. Comparing bytes checks column order and
        // the last bit of each value together.
        size_t differing = 0;
        for (size_t i = 0; i < team[m].RowCount(); i++)
            differing +=
                team[m].RowSize(i) != pooled[m].RowSize(i) ||
                std::memcmp(team[m][i], pooled[m][i], team[m].RowSize(i) * sizeof(team[m][i][0])) != 0;
        EXPECT_EQ(differing, 0u) << "matrix " << m;
    }
}

// The pooled check of the values: a non-finite coordinate is still refused with its message.
TEST(FEMMesh, PooledAssemblyRefusesNonFiniteValues)
{
    MeshMaker::Mesh sphere = MeshMaker::Icosphere(7);
    // One coordinate among 163,842 vertices is enough. Index 100000 lies well inside the range, so
    // the check has to cover more than the first items.
    sphere.vertices[100000][1] = std::numeric_limits<double>::quiet_NaN();
    Valdor::Internal::busyPool = true;
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    // EXPECT_THROW catches the error and goes on even when it fails, so the settings below are
    // restored either way.
    EXPECT_THROW(Valdor::AssembleUnitArea(sphere.vertices, sphere.triangles, false), Valdor::Error);
    omp_set_num_threads(threads);
    Valdor::Internal::busyPool = false;
}
} // namespace
