// The report of MeshInfo on a tetrahedral mesh: tetrahedra, vertices in use, components, volume,
// boundary faces and vertices, inverted and flat tetrahedra, and what the spectrum program does with it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "JsonText.h"
#include "MeshInfoReport.h"
#include "Valdor/Boundary"
#include "Valdor/Components"
#include "Valdor/Tetrahedra"

namespace MeshInfo
{
/// What MeshInfo finds in a tetrahedral mesh.
struct VolumeDiagnosis
{
    std::size_t vertices = 0, usedVertices = 0, tetrahedra = 0;
    int components = 0;
    std::size_t boundaryFaces = 0, boundaryVertices = 0;
    std::size_t inverted = 0;  ///< tetrahedra of negative orientation (the volume counts them unsigned)
    std::size_t flat = 0;      ///< tetrahedra of zero volume: the run fails on them
    std::size_t nonFinite = 0; ///< vertices in use with a coordinate that is not finite
    double volume = 0;
};

/// The diagnosis of `mesh` (tetrahedra naming vertices below positions.size(), as ReadVolumeMesh gives
/// them).
inline VolumeDiagnosis DiagnoseVolume(const Valdor::TetrahedralMesh& mesh)
{
    VolumeDiagnosis d;
    d.vertices = mesh.positions.size();
    d.tetrahedra = mesh.tetrahedra.size();
    std::vector<char> used(d.vertices, 0);
    // Two triangles of each tetrahedron join its four corners, which is all that components need.
    std::vector<SimplexIndex<2, int>> joins;
    for (const SimplexIndex<3, int>& t : mesh.tetrahedra)
    {
        Eigen::Matrix3d edges;
        for (int c = 0; c < 3; c++)
            for (int k = 0; k < 3; k++) edges(k, c) = mesh.positions[t[c + 1]][k] - mesh.positions[t[0]][k];
        const double determinant = edges.determinant();
        d.volume += std::fabs(determinant) / 6.0;
        d.flat += determinant == 0.0;
        d.inverted += determinant < 0.0;
        for (unsigned k = 0; k < 4; k++) used[static_cast<std::size_t>(t[k])] = 1;
        joins.push_back({t[0], t[1], t[2]});
        joins.push_back({t[1], t[2], t[3]});
    }
    for (std::size_t v = 0; v < d.vertices; v++)
        if (used[v])
        {
            d.usedVertices++;
            const Point<double, 3>& p = mesh.positions[v];
            d.nonFinite += !(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
        }
    d.components = FEM::ConnectedComponents(joins, d.vertices).count;
    const Valdor::MeshBoundary boundary = Valdor::BoundaryOf(mesh.tetrahedra, d.vertices);
    d.boundaryFaces = boundary.facetCount;
    d.boundaryVertices = boundary.vertexCount;
    return d;
}

/// What the program does with a volume of this diagnosis, one sentence each.
inline std::vector<std::string> VolumeOutcomes(const VolumeDiagnosis& d)
{
    std::vector<std::string> outcomes;
    if (d.flat > 0) outcomes.push_back("flat tetrahedra: the run will fail, their stiffness is not finite");
    if (d.nonFinite > 0) outcomes.push_back("non-finite coordinates: the run will fail");
    if (d.inverted > 0)
        outcomes.push_back("inverted tetrahedra: no effect, the matrices do not depend on orientation");
    outcomes.push_back(std::to_string(d.components) + (d.components == 1 ? " component" : " components") +
                       ": the spectrum has as many zero eigenvalues");
    if (d.usedVertices >= 2)
        outcomes.push_back("eigenpairs: --dim from 1 to " + std::to_string(d.usedVertices / 2) +
                           " (half the " + std::to_string(d.usedVertices) + " vertices in use)");
    outcomes.push_back(DirichletOutcome(d.usedVertices, d.boundaryVertices));
    return outcomes;
}

/// Writes the report as text, or as one JSON object with `json`.
inline void PrintVolume(const std::string& path, const VolumeDiagnosis& d, bool json)
{
    const std::vector<std::string> outcomes = VolumeOutcomes(d);
    if (!json)
    {
        std::printf("Mesh: %s\n", path.c_str());
        std::printf("Vertices: %zu (%zu used by tetrahedra)\n", d.vertices, d.usedVertices);
        std::printf("Tetrahedra: %zu\n", d.tetrahedra);
        std::printf("Connected components: %d\n", d.components);
        std::printf("Boundary faces: %zu (%zu boundary vertices)\n", d.boundaryFaces, d.boundaryVertices);
        std::printf("Inverted tetrahedra: %zu\n", d.inverted);
        std::printf("Flat tetrahedra: %zu\n", d.flat);
        std::printf("Non-finite coordinates: %zu\n", d.nonFinite);
        std::printf("Volume: %.9g\n", d.volume);
        std::printf("The program:\n");
        for (const std::string& outcome : outcomes) std::printf("  %s\n", outcome.c_str());
        return;
    }
    std::printf("{\n  \"mesh\": ");
    JsonText::PrintString(path);
    std::printf(
        ",\n  \"vertices\": %zu,\n  \"usedVertices\": %zu,\n  \"tetrahedra\": %zu,\n  \"components\": %d",
        d.vertices, d.usedVertices, d.tetrahedra, d.components);
    std::printf(",\n  \"boundaryFaces\": %zu,\n  \"boundaryVertices\": %zu", d.boundaryFaces,
                d.boundaryVertices);
    std::printf(",\n  \"invertedTetrahedra\": %zu,\n  \"flatTetrahedra\": %zu,\n  \"nonFiniteVertices\": %zu",
                d.inverted, d.flat, d.nonFinite);
    std::printf(",\n  \"volume\": ");
    JsonText::PrintNumber(d.volume);
    std::printf(",\n  \"program\": [");
    for (std::size_t i = 0; i < outcomes.size(); i++)
    {
        std::printf(i ? ",\n    " : "\n    ");
        JsonText::PrintString(outcomes[i]);
    }
    std::printf("\n  ]\n}\n");
}
} // namespace MeshInfo
