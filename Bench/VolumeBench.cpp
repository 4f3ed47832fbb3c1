// Seconds of the intrinsic Delaunay Laplacian against the cotangent one on an icosphere (as it is, and
// with its vertices moved at random so that edges must flip), and of the assembly of a tetrahedral cube.
//
// Usage: VolumeBench [icosphere level, default 7: 163,842 vertices] [cube cells a side, default 55:
// 998,250 tetrahedra]
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/Boundary"
#include "Valdor/IntrinsicDelaunay"
#include "Valdor/ProgramStart"
#include "Valdor/Tetrahedra"
#include "Valdor/UnitAreaMatrices"

VALDOR_PROGRAM_START

namespace
{
double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of three runs.
double Best(const std::function<void()>& work)
{
    double best = 1e300;
    for (int run = 0; run < 3; run++) best = std::min(best, Seconds(work));
    return best;
}

size_t Entries(const SparseMatrix<double, int>& A)
{
    size_t count = 0;
    for (size_t i = 0; i < A.RowCount(); i++) count += A.RowSize(i);
    return count;
}

void Surface(const char* name, const MeshMaker::Mesh& mesh)
{
    Valdor::IntrinsicStatistics done;
    const double cotan = Best([&] { Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, false); });
    const double intrinsic =
        Best([&] { Valdor::AssembleIntrinsicUnitArea(mesh.vertices, mesh.triangles, false, &done); });
    std::printf("%-22s %8zu vertices: cotan %.3f s, intrinsic %.3f s (%zu flips, mollified by %.3g)\n", name,
                mesh.vertices.size(), cotan, intrinsic, done.flips, done.mollification);
}

// The unit cube of n³ cells, six tetrahedra each.
Valdor::TetrahedralMesh Cube(int n)
{
    MeshMaker::Volume cube = MeshMaker::Cube(n);
    return {std::move(cube.vertices), std::move(cube.tetrahedra)};
}
} // namespace

int main(int argc, char* argv[])
{
    const int level = argc > 1 ? std::atoi(argv[1]) : 7, cells = argc > 2 ? std::atoi(argv[2]) : 55;
    std::printf("%d threads\n", omp_get_max_threads());
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(level);
    Surface("icosphere", sphere);
    MeshMaker::Mesh jittered = sphere;
    std::mt19937 random(1);
    std::normal_distribution<double> shift(0.0, 0.3 * 3.6 / std::sqrt(double(sphere.vertices.size())));
    for (Point<double, 3>& p : jittered.vertices)
        p = p + Point<double, 3>(shift(random), shift(random), shift(random));
    Surface("jittered icosphere", jittered);

    const Valdor::TetrahedralMesh cube = Cube(cells);
    Valdor::UnitAreaMatrices volume;
    const double consistent =
        Best([&] { volume = Valdor::AssembleUnitVolume(cube.positions, cube.tetrahedra, false); });
    const double lumped = Best([&] { Valdor::AssembleUnitVolume(cube.positions, cube.tetrahedra, true); });
    const double boundary = Best([&] { Valdor::BoundaryOf(cube.tetrahedra, cube.positions.size()); });
    std::printf("cube %8zu vertices, %zu tetrahedra: assembly %.3f s (lumped %.3f s), boundary %.3f s, "
                "%.1f stiffness entries a row\n",
                cube.positions.size(), cube.tetrahedra.size(), consistent, lumped, boundary,
                double(Entries(volume.S)) / double(volume.Size()));
    return 0;
}
