// The report of MeshInfo: a mesh's diagnosis and what the spectrum program will do with the
// mesh, as plain text or as JSON, on standard output.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "JsonText.h"

#include "Valdor/MeshDiagnosis"
#include "Valdor/ParameterChecks"

namespace MeshInfo
{
namespace Internal
{
// A number in two significant digits.
inline std::string Shortest(double x)
{
    // Two digits always fit: even -1.2e-308 takes 9 characters of the 32. For example, 0.000123
    // becomes 0.00012.
    char text[32];
    std::snprintf(text, sizeof text, "%.2g", x);
    return text;
}
} // namespace Internal

/// The warning on standard error for single-precision positions whose rounding is a larger share of
/// the mesh's size than the eigenvalues' accuracy.
inline void WarnPositionRounding(const std::string& path, const Valdor::MeshDiagnosis& d)
{
    // A rounding equal to the bound is still accepted. ProgramOutcomes tests the same bound with a
    // strict >, so the warning and its sentence in the report appear for the same meshes.
    if (d.positionRounding <= Valdor::PositionRoundingBound) return;
    std::fprintf(
        stderr,
        "[WARNING] %s: positions are read in single precision, and at %.9g from the origin, for a mesh "
        "%.9g across, their rounding is %.2g of its size (move the mesh near the origin, or give it "
        "as OBJ or OFF, read in double precision)\n",
        path.c_str(), d.largestCoordinate, d.size, d.positionRounding);
}

/// What --boundary dirichlet does with `inUse` vertices of which `boundary` lie on the boundary: the
/// range of --dim over the interior ones, or that the mesh has no boundary.
inline std::string DirichletOutcome(std::size_t inUse, std::size_t boundary)
{
    // A closed mesh holds no vertex at 0, so the choice of boundary condition changes nothing and
    // no range needs stating.
    if (boundary == 0)
        return "with --boundary dirichlet: no boundary, the spectrum is the same as with neumann";
    // The subtraction is unsigned, so `boundary` must not exceed `inUse`, or the result wraps to a
    // huge number. With 10 vertices in use and 4 on the boundary, 6 are interior and the limit is
    // LargestDimension(6), not LargestDimension(10).
    const std::size_t interior = inUse - boundary;
    const unsigned long long largest = Valdor::LargestDimension(interior);
    // A limit of 0 gets its own wording, since "from 1 to 0" would be no range.
    return "with --boundary dirichlet: the " + std::to_string(boundary) +
           " boundary vertices are held at 0, " +
           (largest >= 1 ? "--dim from 1 to " + std::to_string(largest)
                         : std::string("no --dim is possible")) +
           " (half the " + std::to_string(interior) + " interior vertices)";
}

/// What the program does with a mesh of this diagnosis, one sentence each: the failures first,
/// then what shapes the spectrum.
inline std::vector<std::string> ProgramOutcomes(const Valdor::MeshDiagnosis& d)
{
    // The tests below are independent, so one mesh can collect several sentences. Both printers
    // keep the order in which they are added here.
    std::vector<std::string> outcomes;
    // Picks the singular for exactly 1: "1 loop", but "2 loops". The callers test for a positive
    // count first, so "0 loops" does not arise.
    auto count = [](std::size_t n, const char* one, const char* many)
    { return std::to_string(n) + " " + (n == 1 ? one : many); };
    if (d.triangles == 0) outcomes.push_back("no triangles: the run will fail, no vertex is in use");
    if (d.nonFinite.count > 0)
        outcomes.push_back(
            "non-finite coordinates: the run will fail, refused with the first vertices named");
    if (d.zeroArea.count > 0)
        outcomes.push_back("zero-area triangles: the run will fail, refused with the first triangles named "
                           "(--laplacian intrinsic takes them)");
    if (d.unreferenced.count > 0)
        outcomes.push_back(count(d.unreferenced.count, "unreferenced vertex", "unreferenced vertices") +
                           ": eigenvector entries of 0, no part in the computation");
    // A function constant on one component and 0 elsewhere has no gradient, so each component
    // contributes one zero eigenvalue: 3 components give 3 zeros. The count is a signed int, which
    // is why the test for > 0 comes before the cast.
    if (d.components > 0)
        outcomes.push_back(count(std::size_t(d.components), "component", "components") +
                           ": the spectrum has " +
                           count(std::size_t(d.components), "zero eigenvalue", "zero eigenvalues"));
    // Left out when the limit is 0, as for a mesh without vertices in use, because no --dim would
    // then be valid.
    if (Valdor::LargestDimension(d.usedVertices) >= 1)
        outcomes.push_back("eigenpairs: --dim from 1 to " +
                           std::to_string(Valdor::LargestDimension(d.usedVertices)) + " (half the " +
                           std::to_string(d.usedVertices) + " vertices in use)");
    // The zeros come first in the spectrum. With 4 components, --dim 4 returns nothing else, and
    // --dim 5 is the first to reach a positive eigenvalue. A single component has just the one
    // constant, so it gets no such notice.
    if (d.components >= 2 && Valdor::LargestDimension(d.usedVertices) >= 1)
        outcomes.push_back("--dim " + std::to_string(d.components) +
                           " or less: only the zero eigenvalues, eigenvectors constant on each component");
    if (d.boundaryLoops > 0)
        outcomes.push_back("boundary: free (natural) boundary conditions along " +
                           count(d.boundaryLoops, "loop", "loops"));
    // Said for closed meshes too, where DirichletOutcome answers that the spectrum is the same.
    // Without triangles there is no run to describe.
    if (d.triangles > 0) outcomes.push_back(DirichletOutcome(d.usedVertices, d.boundaryVertices));
    if (d.nonManifoldEdges.count > 0 || d.nonManifoldVertices.count > 0)
        outcomes.push_back(
            "non-manifold edges or vertices: the matrices are assembled all the same, each edge "
            "summing over all its triangles");
    // Swapping two corners of a triangle changes neither its edge lengths, its angles nor its
    // area, and the matrices are built from these.
    if (d.inconsistentEdges.count > 0)
        outcomes.push_back("inconsistent orientation: no effect, the matrices do not depend on it");
    if (d.duplicateTriangles.count > 0)
        outcomes.push_back(
            "duplicate triangles: each copy adds its mass and stiffness, as a second layer would");
    if (d.positionRounding > Valdor::PositionRoundingBound)
        outcomes.push_back(
            "single-precision positions far from the origin for the mesh's size: the eigenvalues "
            "may be off by about " +
            Internal::Shortest(d.positionRounding) +
            " relative (move the mesh near the origin, or give it as OBJ or OFF)");
    // Triangles are joined by vertex index, not by position. Two triangles with six separate
    // vertices share no edge, even where their corners coincide.
    if (d.duplicatePositions.count > 0)
        outcomes.push_back("duplicate vertex positions: such vertices stay apart, the surface is cut there");
    return outcomes;
}

namespace Internal
{
// "N" or "N (first, second, third, ...)".
inline std::string Counted(const Valdor::Finding& finding, const char* pairSeparator = "-")
{
    // Without findings there are no examples, so the parentheses are dropped.
    if (finding.count == 0) return "0";
    return std::to_string(finding.count) + " (" + Valdor::ExampleList(finding, pairSeparator) + ")";
}

// Starts with a comma, so it must follow a member already written to the same object. The name is
// printed unescaped and has to be plain text, as the literals in PrintJson are. Each item is an
// array of indices, even when it holds just one: items {3, 5} and {5, 9} with a count of 2 give
// {"count": 2, "first": [[3, 5], [5, 9]]}.
inline void PrintJsonFinding(const char* name, const Valdor::Finding& finding)
{
    std::printf(",\n  \"%s\": {\"count\": %zu, \"first\": [", name, finding.count);
    for (std::size_t i = 0; i < finding.first.size(); i++)
    {
        // The separator goes before each item except the first, so no trailing comma is left,
        // which JSON forbids.
        std::printf(i ? ", [" : "[");
        for (std::size_t k = 0; k < finding.first[i].size(); k++)
            std::printf(k ? ", %zu" : "%zu", finding.first[i][k]);
        std::printf("]");
    }
    std::printf("]}");
}
} // namespace Internal

/// Writes the report as text: one "Name: value" line per count, the first few items of each
/// finding in parentheses, then what the program will do.
inline void PrintText(const std::string& path, const Valdor::MeshDiagnosis& d)
{
    using Internal::Counted;
    // One printf per line keeps the lines independent, so a script can pick them out by name.
    std::printf("Mesh: %s\n", path.c_str());
    std::printf("Vertices: %zu (%zu used by triangles)\n", d.vertices, d.usedVertices);
    std::printf("Unreferenced vertices: %s\n", Counted(d.unreferenced).c_str());
    std::printf("Triangles: %zu\n", d.triangles);
    std::printf("Connected components: %d\n", d.components);
    std::printf("Boundary loops: %zu (%zu boundary edges)\n", d.boundaryLoops, d.boundaryEdges);
    std::printf("Boundary vertices: %zu\n", d.boundaryVertices);
    std::printf("Non-manifold edges: %s\n", Counted(d.nonManifoldEdges).c_str());
    std::printf("Non-manifold vertices: %s\n", Counted(d.nonManifoldVertices).c_str());
    std::printf("Inconsistently oriented edges: %s\n", Counted(d.inconsistentEdges).c_str());
    std::printf("Zero-area triangles: %s\n", Counted(d.zeroArea).c_str());
    // A pair here is a repeated item and the one it repeats, not the two ends of an edge, so the
    // word replaces the default dash.
    std::printf("Duplicate triangles: %s\n", Counted(d.duplicateTriangles, " repeats ").c_str());
    std::printf("Duplicate vertex positions: %s\n", Counted(d.duplicatePositions, " repeats ").c_str());
    std::printf("Non-finite coordinates: %s\n", Counted(d.nonFinite).c_str());
    // The corners are read only if `hasExtent` is set. Nine significant digits are enough to tell
    // any two single-precision values apart.
    if (d.hasExtent)
        std::printf("Bounding box: (%.9g, %.9g, %.9g) .. (%.9g, %.9g, %.9g)\n", d.low[0], d.low[1], d.low[2],
                    d.high[0], d.high[1], d.high[2]);
    else
        std::printf("Bounding box: none\n");
    std::printf("Area: %.9g\n", d.area);
    // Shown for single-precision positions alone, whereas PrintJson writes the flag and the figure
    // for every mesh.
    if (d.singlePrecision)
        std::printf("Position rounding: %.2g of the size (single precision)\n", d.positionRounding);
    std::printf("The program:\n");
    for (const std::string& outcome : ProgramOutcomes(d)) std::printf("  %s\n", outcome.c_str());
}

/// Writes the report as one JSON object: the counts, each finding as {"count", "first"}, the
/// bounding box (null without a finite vertex in use), the area and the program's outcomes.
inline void PrintJson(const std::string& path, const Valdor::MeshDiagnosis& d)
{
    // This first member is the only one written without a leading comma. The path is arbitrary
    // text, so it goes through PrintString, unlike the literal member names.
    std::printf("{\n  \"mesh\": ");
    JsonText::PrintString(path);
    std::printf(",\n  \"vertices\": %zu,\n  \"usedVertices\": %zu,\n  \"verticesInUse\": %zu", d.vertices,
                d.usedVertices, d.inUse);
    // Worked out from `usedVertices`, as in ProgramOutcomes, so the number and the sentence agree.
    std::printf(",\n  \"largestDimension\": %llu", Valdor::LargestDimension(d.usedVertices));
    Internal::PrintJsonFinding("unreferencedVertices", d.unreferenced);
    std::printf(",\n  \"unreferencedBeforeLastInUse\": %zu", d.unreferencedBefore);
    std::printf(",\n  \"triangles\": %zu,\n  \"components\": %d", d.triangles, d.components);
    std::printf(",\n  \"boundaryLoops\": %zu,\n  \"boundaryEdges\": %zu", d.boundaryLoops, d.boundaryEdges);
    std::printf(",\n  \"boundaryVertices\": %zu", d.boundaryVertices);
    Internal::PrintJsonFinding("nonManifoldEdges", d.nonManifoldEdges);
    Internal::PrintJsonFinding("nonManifoldVertices", d.nonManifoldVertices);
    Internal::PrintJsonFinding("inconsistentlyOrientedEdges", d.inconsistentEdges);
    Internal::PrintJsonFinding("zeroAreaTriangles", d.zeroArea);
    Internal::PrintJsonFinding("duplicateTriangles", d.duplicateTriangles);
    Internal::PrintJsonFinding("duplicateVertexPositions", d.duplicatePositions);
    Internal::PrintJsonFinding("nonFiniteVertices", d.nonFinite);
    std::printf(",\n  \"boundingBox\": ");
    if (d.hasExtent)
    {
        // The loop runs over pointers to the two corners themselves, because the address tells
        // which one is being printed, and with it the key and the separator. Copies of the points
        // would break that comparison.
        for (const Point<double, 3>* corner : {&d.low, &d.high})
        {
            std::printf(corner == &d.low ? "{\"min\": [" : ", \"max\": [");
            for (unsigned k = 0; k < 3; k++)
            {
                if (k) std::printf(", ");
                JsonText::PrintNumber((*corner)[k]);
            }
            std::printf("]");
        }
        std::printf("}");
    }
    else
        std::printf("null");
    std::printf(",\n  \"area\": ");
    // printf would write an infinity or a NaN as inf or nan, which JSON has no token for, so
    // floating-point values are left to PrintNumber.
    JsonText::PrintNumber(d.area);
    std::printf(",\n  \"singlePrecision\": %s,\n  \"positionRounding\": ",
                d.singlePrecision ? "true" : "false");
    JsonText::PrintNumber(d.positionRounding);
    std::printf(",\n  \"program\": [");
    // Kept in a variable because the closing line needs to know whether the list was empty.
    const std::vector<std::string> outcomes = ProgramOutcomes(d);
    for (std::size_t i = 0; i < outcomes.size(); i++)
    {
        std::printf(i ? ",\n    " : "\n    ");
        JsonText::PrintString(outcomes[i]);
    }
    // An empty list closes on the line that opened it, as []. Otherwise the bracket goes on a line
    // of its own below the last sentence.
    std::printf(outcomes.empty() ? "]\n}\n" : "\n  ]\n}\n");
}
} // namespace MeshInfo
