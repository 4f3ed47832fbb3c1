// Edge numbering in order of first appearance and the signed half-edge references.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/EdgeTable"

namespace
{
using Triangles = std::vector<SimplexIndex<2, int>>;

struct EdgeCase
{
    std::string name;
    Triangles triangles;
    std::uint64_t edgeCount;
    std::vector<int> halfEdgeEdges;
    std::vector<std::array<int, 2>> edgeHalfEdges;
};

TEST(EdgeTable, NumbersEdgesAndSignsReferencesOfSmallMeshes)
{
    using MeshMaker::Triangle;
    const std::vector<EdgeCase> cases = {
        {"one triangle", {Triangle(0, 1, 2)}, 3, {1, 2, 3}, {{0, -1}, {1, -1}, {2, -1}}},
        // Edge {1, 2} is run 1→2 by the first triangle and 2→1 by the second.
        {"two triangles",
         {Triangle(0, 1, 2), Triangle(2, 1, 3)},
         5,
         {1, 2, 3, 4, 5, -1},
         {{0, 5}, {1, -1}, {2, -1}, {3, -1}, {4, -1}}},
        // Edge {1, 2} has three uses: both later ones are negative, the last one is kept.
        {"three triangles at an edge",
         {Triangle(0, 1, 2), Triangle(2, 1, 3), Triangle(1, 2, 4)},
         7,
         {1, 2, 3, 4, 5, -1, 6, 7, -1},
         {{0, 8}, {1, -1}, {2, -1}, {3, -1}, {4, -1}, {6, -1}, {7, -1}}},
        // Half-edges 0 and 1 both lie on {5, 7}; half-edge 2 is the loop {5, 5}.
        {"repeated index", {Triangle(5, 5, 7)}, 2, {1, -1, 2}, {{0, 1}, {2, -1}}},
        {"no triangles", {}, 0, {}, {}},
        // Edges that share their smaller index, one of them beyond 16 bits, keep distinct keys.
        {"large indices",
         {Triangle(2147483646, 0, 65536), Triangle(65536, 0, 1)},
         5,
         {1, 2, 3, 4, 5, -1},
         {{0, 5}, {1, -1}, {2, -1}, {3, -1}, {4, -1}}},
    };
    for (const EdgeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const EdgeTable table(c.triangles.data(), c.triangles.size());
        EXPECT_EQ(table.edgeCount, c.edgeCount);
        EXPECT_EQ(table.halfEdgeEdges, c.halfEdgeEdges);
        EXPECT_EQ(table.edgeHalfEdges, c.edgeHalfEdges);
    }
}

TEST(EdgeTable, KeyHoldsTheLargerIndexHighAndTheSmallerLow)
{
    EXPECT_EQ(EdgeTable::Key(3, 7), (std::uint64_t(7) << 32) | 3u);
    EXPECT_EQ(EdgeTable::Key(7, 3), EdgeTable::Key(3, 7));
    EXPECT_EQ(EdgeTable::Key(2147483647, 2147483646), 0x7FFFFFFF7FFFFFFEull);
    EXPECT_EQ(EdgeTable::EdgeOf(1), 0);
    EXPECT_EQ(EdgeTable::EdgeOf(~0), 0);
    EXPECT_EQ(EdgeTable::EdgeOf(~41), 41);
}

TEST(EdgeTable, ClosedOrientedSurfaceHasEveryEdgeRunOnceEachWay)
{
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(3);
    const size_t triangleCount = sphere.triangles.size();
    const EdgeTable table(sphere.triangles.data(), triangleCount);
    ASSERT_EQ(table.edgeCount, triangleCount * 3 / 2);

    std::vector<int> uses(table.edgeCount, 0);
    for (size_t h = 0; h < 3 * triangleCount; h++)
    {
        const int reference = table.halfEdgeEdges[h];
        const int e = EdgeTable::EdgeOf(reference);
        ASSERT_NE(reference, 0);
        ASSERT_EQ(reference > 0, uses[e] == 0) << "only the first use is positive";
        ASSERT_EQ(table.edgeHalfEdges[e][uses[e] == 0 ? 0 : 1], static_cast<int>(h));
        uses[e]++;
    }
    for (std::uint64_t e = 0; e < table.edgeCount; e++)
    {
        ASSERT_EQ(uses[e], 2);
        if (e > 0)
        {
            ASSERT_LT(table.edgeHalfEdges[e - 1][0], table.edgeHalfEdges[e][0])
                << "order of first appearance";
        }
        // The two half-edges run between the same vertices in opposite directions.
        const int first = table.edgeHalfEdges[e][0], second = table.edgeHalfEdges[e][1];
        const auto& a = sphere.triangles[first / 3];
        const auto& b = sphere.triangles[second / 3];
        EXPECT_EQ(a[(first % 3 + 1) % 3], b[(second % 3 + 2) % 3]);
        EXPECT_EQ(a[(first % 3 + 2) % 3], b[(second % 3 + 1) % 3]);
    }
}
} // namespace
