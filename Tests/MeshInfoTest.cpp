// The mesh diagnosis on hand-made meshes whose counts are known by hand, the check of geometry
// the finite elements cannot use, and the MeshInfo program: status, report lines, JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <ostream>
#include <tuple>
#include <limits>
#include <string>
#include <vector>

#include "Process.h"
#include "Valdor/MeshDiagnosis"

namespace
{
// Each inner triangle list must hold at least three indices, since entries 0 to 2 are read
// unchecked. Further entries are dropped, and indices go into the mesh without a range check, so a
// case can hold whatever connectivity it wants to test.
Valdor::TriangleMesh Mesh(const std::vector<Point<float, 3>>& positions,
                          const std::vector<std::vector<int>>& triangles)
{
    Valdor::TriangleMesh mesh;
    for (const Point<float, 3>& p : positions) mesh.positions.push_back({p[0], p[1], p[2]});
    for (const std::vector<int>& t : triangles) mesh.triangles.push_back({t[0], t[1], t[2]});
    return mesh;
}

// Points in general position: no three on a line, no two at one place.
std::vector<Point<float, 3>> General(int count)
{
    std::vector<Point<float, 3>> points;
    // The x and y lie on the unit circle, 1.3 radians apart, and a line meets a circle at most
    // twice, so no three points are collinear. The height 0.1 * i * i (0, 0.1, 0.4, 0.9, ...) only
    // bends the curve out of the plane.
    for (int i = 0; i < count; i++) points.push_back({std::cos(1.3f * i), std::sin(1.3f * i), 0.1f * i * i});
    return points;
}

// The counts of a diagnosis, and the examples of its findings, as one comparable record.
struct Counts
{
    // The order of the fields is the order of the bare numbers in the test cases and in CountsOf.
    // Most are of one type, so two swapped fields would still compile and compare the wrong
    // values.
    std::size_t vertices, used, unreferenced, unreferencedBefore, triangles;
    int components;
    std::size_t boundaryEdges, boundaryLoops;
    // Lists of examples that a case leaves out are empty.
    std::vector<std::vector<std::size_t>> nonManifoldEdges = {}, nonManifoldVertices = {},
                                          inconsistentEdges = {}, zeroArea = {}, duplicateTriangles = {},
                                          duplicatePositions = {}, nonFinite = {};

    // EXPECT_EQ needs this operator. A new field has to be added to both tuples in the same place,
    // or a difference in it goes unnoticed.
    bool operator==(const Counts& o) const
    {
        return std::tie(vertices, used, unreferenced, unreferencedBefore, triangles, components,
                        boundaryEdges, boundaryLoops, nonManifoldEdges, nonManifoldVertices,
                        inconsistentEdges, zeroArea, duplicateTriangles, duplicatePositions, nonFinite) ==
               std::tie(o.vertices, o.used, o.unreferenced, o.unreferencedBefore, o.triangles, o.components,
                        o.boundaryEdges, o.boundaryLoops, o.nonManifoldEdges, o.nonManifoldVertices,
                        o.inconsistentEdges, o.zeroArea, o.duplicateTriangles, o.duplicatePositions,
                        o.nonFinite);
    }
};

// GoogleTest finds this by argument-dependent lookup and prints both records with it when a case
// fails. Without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& stream, const Counts& c)
{
    // Each example is put in parentheses of its own, so the edges 0-1 and 0-2 print as {(0 1 )(0 2
    // )} and cannot be confused with one list of four numbers.
    auto list = [&](const char* name, const std::vector<std::vector<std::size_t>>& items)
    {
        stream << " " << name << "{";
        for (const auto& item : items)
        {
            stream << "(";
            for (std::size_t i : item) stream << i << " ";
            stream << ")";
        }
        stream << "}";
    };
    stream << "V" << c.vertices << " used" << c.used << " unref" << c.unreferenced << " before"
           << c.unreferencedBefore << " T" << c.triangles << " C" << c.components << " bE" << c.boundaryEdges
           << " bL" << c.boundaryLoops;
    list("nmE", c.nonManifoldEdges);
    list("nmV", c.nonManifoldVertices);
    list("inc", c.inconsistentEdges);
    list("zero", c.zeroArea);
    list("dupT", c.duplicateTriangles);
    list("dupP", c.duplicatePositions);
    list("nan", c.nonFinite);
    return stream;
}

// Findings are compared by their listed examples, not by their totals; unreferenced vertices are
// the exception and are compared by count. The initializers must follow the field order of Counts.
Counts CountsOf(const Valdor::MeshDiagnosis& d)
{
    return {d.vertices,
            d.usedVertices,
            d.unreferenced.count,
            d.unreferencedBefore,
            d.triangles,
            d.components,
            d.boundaryEdges,
            d.boundaryLoops,
            d.nonManifoldEdges.first,
            d.nonManifoldVertices.first,
            d.inconsistentEdges.first,
            d.zeroArea.first,
            d.duplicateTriangles.first,
            d.duplicatePositions.first,
            d.nonFinite.first};
}

const std::vector<Point<float, 3>> Tetrahedron = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// The faces are wound so that neighbours run through their shared edge in opposite directions: 0-1
// goes from 0 to 1 in {0, 1, 3} and from 1 to 0 in {0, 2, 1}. This is why the closed case expects
// no inconsistent edge.
const std::vector<std::vector<int>> TetrahedronFaces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};

std::string MeshInfoExe()
{
    return std::string(VALDOR_BINARY_DIR) + "/MeshInfo";
}
} // namespace

TEST(MeshDiagnosis, HandMadeMeshesGiveTheirCounts)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        // The label is streamed into the failure message, which is how a failing row is told from
        // the others in the loop.
        const char* what;
        Valdor::TriangleMesh mesh;
        Counts counts;
    };
    // The eight leading numbers follow Counts from vertices to boundaryLoops. In the square the
    // diagonal 0-2 is shared, which leaves 4 boundary edges in 1 loop. In the bow-tie all 6 edges
    // are boundary, yet they count as 1 loop because they meet at vertex 0. In the degenerate mesh
    // edges 0-1 and 0-2 have three triangles each, edge 1-2 has two, and the remaining 0-3, 1-3,
    // 0-4 and 2-4 are the 4 boundary edges. Duplicates are listed with the later index first, as
    // in {3, 1}.
    const Case cases[] = {
        {"closed tetrahedron", Mesh(Tetrahedron, TetrahedronFaces), {4, 4, 0, 0, 4, 1, 0, 0}},
        {"square with a boundary loop and an unreferenced vertex after it",
         Mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 5}}, {{0, 1, 2}, {0, 2, 3}}),
         {5, 4, 1, 0, 2, 1, 4, 1}},
        {"an unreferenced vertex before the last in use",
         Mesh(General(4), {{1, 2, 3}}),
         {4, 3, 1, 1, 1, 1, 3, 1}},
        // Two triangles that share positions but no vertices: two components and two loops.
        {"soup",
         Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 1, 2}, {3, 5, 4}}),
         {6, 6, 0, 0, 2, 2, 6, 2, {}, {}, {}, {}, {}, {{3, 1}, {4, 2}}}},
        // The five-vertex Möbius band, every other triangle turned over: one edge is left running
        // the same way in both of its triangles, and the boundary is a single loop of five edges.
        {"Möbius band",
         Mesh(General(5), {{0, 1, 2}, {3, 2, 1}, {2, 3, 4}, {0, 4, 3}, {4, 0, 1}}),
         {5, 5, 0, 0, 5, 1, 5, 1, {}, {}, {{0, 1}}}},
        // Two triangles meeting at one vertex: one component, two fans at vertex 0.
        {"bow-tie", Mesh(General(5), {{0, 1, 2}, {0, 3, 4}}), {5, 5, 0, 0, 2, 1, 6, 1, {}, {{0}}}},
        {"three triangles on one edge",
         Mesh(General(5), {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}),
         {5, 5, 0, 0, 3, 1, 6, 1, {{0, 1}}}},
        // A repeated triangle (in another order, so inconsistent with itself), a triangle on a line
        // and a vertex that is not a number.
        {"degenerate",
         Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}, {nan, 0, 0}},
              {{0, 1, 2}, {2, 1, 0}, {0, 1, 3}, {0, 2, 4}}),
         {5, 5, 0, 0, 4, 1, 4, 1, {{0, 1}, {0, 2}}, {}, {}, {{2}}, {{1, 0}}, {}, {{4}}}},
        {"no triangles", Mesh(General(2), {}), {2, 0, 2, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(CountsOf(Valdor::DiagnoseMesh(c.mesh)), c.counts) << c.what;
}

TEST(MeshDiagnosis, ExtentAndAreaOfTheFiniteVerticesInUse)
{
    Valdor::TriangleMesh mesh = Mesh(Tetrahedron, TetrahedronFaces);
    mesh.positions.push_back({-9, 9, 9}); // unreferenced: outside the box
    const Valdor::MeshDiagnosis d = Valdor::DiagnoseMesh(mesh);
    // Three right-angled faces give 3 * 0.5 and the slanted one, equilateral with side sqrt(2),
    // gives sqrt(3) / 2, about 2.366 together. The tolerance of 1e-12 is far below float
    // precision, so the sum has to be formed in double.
    EXPECT_NEAR(d.area, 1.5 + std::sqrt(3.0) / 2, 1e-12);
    // The corners are compared only once an extent is known to exist, hence the assertion that
    // ends the test here.
    ASSERT_TRUE(d.hasExtent);
    for (unsigned k = 0; k < 3; k++)
    {
        EXPECT_EQ(d.low[k], 0.0);
        EXPECT_EQ(d.high[k], 1.0);
    }
    // Three positions without a triangle have no vertex in use, so there is nothing to span a box.
    EXPECT_FALSE(Valdor::DiagnoseMesh(Mesh(General(3), {})).hasExtent);
}

TEST(MeshDiagnosis, GeometryTheFiniteElementsCannotUseIsAnErrorNamingIt)
{
    // Turns both outcomes into a string, so that success and failure are compared in the same way.
    // An exception of another type is not caught and fails the test.
    auto errorOf = [](const Valdor::TriangleMesh& mesh) -> std::string
    {
        try
        {
            Valdor::CheckMeshGeometry(mesh, "cow.obj");
        }
        catch (const Valdor::Error& e)
        {
            return e.what();
        }
        return "no error";
    };
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Point<float, 3>> points = General(8);
    EXPECT_EQ(errorOf(Mesh(points, {{0, 1, 2}})), "no error");
    // A non-finite vertex that no triangle uses does not matter.
    points[7] = {inf, 0, 0};
    EXPECT_EQ(errorOf(Mesh(points, {{0, 1, 2}})), "no error");
    // Vertex 7 is still infinite from the step before, so with these four there are five bad
    // vertices: 1, 3, 4, 5 and 7.
    for (int v : {1, 3, 4, 5}) points[v][1] = std::numeric_limits<float>::quiet_NaN();
    // Vertex 5 belongs to two triangles but is counted once. The message gives the full count of 5
    // and names the first three in ascending order, then an ellipsis.
    EXPECT_EQ(errorOf(Mesh(points, {{0, 1, 2}, {3, 4, 5}, {5, 6, 7}})),
              "[ERROR] cow.obj: 5 vertices in use have a coordinate that is not finite: 1, 3, 4, ...\n");
    // Triangles 1 and 3 repeat a vertex, which makes their area zero wherever the points lie. Two
    // findings are few enough to be listed without an ellipsis.
    EXPECT_EQ(errorOf(Mesh(General(4), {{0, 1, 2}, {0, 0, 3}, {1, 2, 3}, {3, 3, 3}})),
              "[ERROR] cow.obj: 2 triangles have zero area, and so no finite cotangent weights: 1, 3\n");
}

TEST(MeshInfoProcess, ReportsAMeshInTextAndJson)
{
    // A square of two quadrilaterals, one of them turned over, and a vertex no face uses.
    const std::string obj = WriteTemporaryFile(
        "v 0 0 0\nv 1 0 0\nv 2 0 0\nv 0 1 0\nv 1 1 0\nv 2 1 0\nv 9 9 9\nf 1 2 5 4\nf 2 5 6 3\n", ".obj");
    // The first argument is the program's own name, argv[0]. OBJ indices start at 1 and the
    // report's at 0: both faces run from file vertex 2 to 5, which is reported as the inconsistent
    // edge 1-4, and the unused seventh vertex is reported as 6.
    const ProcessResult text = RunProcess(MeshInfoExe(), {"MeshInfo", obj, "--triangulate"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    // Each line is searched for by itself, so their order and further lines in the report do not
    // matter. The two unit squares give area 2 and, split in two each, 4 triangles.
    for (const char* line :
         {"Vertices: 7 (6 used by triangles)\n", "Unreferenced vertices: 1 (6)\n", "Triangles: 4\n",
          "Connected components: 1\n", "Boundary loops: 1 (6 boundary edges)\n",
          "Inconsistently oriented edges: 1 (1-4)\n", "Area: 2\n",
          "  1 unreferenced vertex: eigenvector entries of 0, no part in the computation\n",
          "  1 component: the spectrum has 1 zero eigenvalue\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;

    const std::string json = TemporaryPath(".json");
    const ProcessResult report =
        RunProcess(MeshInfoExe(), {"MeshInfo", obj, "--format", "json", "--triangulate"});
    EXPECT_EQ(report.status, 0) << report.err;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(json) << report.out;
    // A real JSON parser checks the syntax along with the values. A failed assertion or a parse
    // error makes Python exit with a nonzero status and leaves the traceback in parsed.err. The
    // box ends at 2, 1, 0 because the unused vertex at 9, 9, 9 is left out.
    const ProcessResult parsed = RunProcess(
        "/usr/bin/python3",
        {"python3", "-c",
         "import json, sys\n"
         "d = json.load(open(sys.argv[1]))\n"
         "assert (d['vertices'], d['triangles'], d['components'], d['boundaryLoops']) == (7, 4, 1, 1), d\n"
         "assert d['inconsistentlyOrientedEdges'] == {'count': 1, 'first': [[1, 4]]}, d\n"
         "assert d['boundingBox'] == {'min': [0, 0, 0], 'max': [2, 1, 0]}, d\n"
         "assert any('zero eigenvalue' in o for o in d['program']), d\n",
         json});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
}

TEST(MeshInfoProcess, StatusOneForUsageAndTwoForErrors)
{
    // No mesh, two meshes and an unknown option are the three ways of misuse tried here.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"MeshInfo"},
                                                      {"MeshInfo", "a.obj", "b.obj"},
                                                      {"MeshInfo", "a.obj", "--json"}})
    {
        const ProcessResult result = RunProcess(MeshInfoExe(), arguments);
        EXPECT_EQ(result.status, 1);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // output begins with the usage line, whatever follows it.
        EXPECT_EQ(result.out.rfind("Usage MeshInfo <mesh> [--format text|json] [--triangulate]\n", 0), 0u)
            << result.out;
        EXPECT_EQ(result.err, "");
    }
    const std::string quad =
        WriteTemporaryFile("OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n", ".off");
    struct Case
    {
        std::vector<std::string> arguments;
        std::string err;
    };
    // The quad would fail by itself without --triangulate, so the last case also shows that a bad
    // format is reported ahead of any complaint about the mesh.
    const Case cases[] = {
        {{"MeshInfo", "/nonexistent/cow.stl"},
         "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n"
         "            could not create read ply file: /nonexistent/cow.stl\n"
         "            /nonexistent/cow.stl: No such file or directory\n"},
        {{"MeshInfo", quad},
         "[ERROR] " + quad +
             " line 7: face 0 is a polygon of 4 corners, not a triangle (polygons are read only when "
             "triangulating)\n"},
        {{"MeshInfo", quad, "--format", "xml"}, "[ERROR] Unknown report format: xml (text or json)\n"},
    };
    for (const Case& c : cases)
    {
        const ProcessResult result = RunProcess(MeshInfoExe(), c.arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}
