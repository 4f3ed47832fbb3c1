// Meshes of many components through the program, against dense references: every request that the
// program accepts gives the k smallest eigenpairs, whatever share of them the small components hold.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "DenseReference.h"
#include "MeshMaker.h"
#include "Process.h"
#include "Valdor/SpectrumFile"

namespace
{
using DenseReference::Transformed;
using DenseReference::Union;

// `count` copies of `part`, each moved along x and stretched a little along y, so that no two are
// congruent.
MeshMaker::Mesh Copies(const MeshMaker::Mesh& part, int count, double size)
{
    std::vector<MeshMaker::Mesh> parts;
    for (int i = 0; i < count; i++)
        parts.push_back(Transformed(part, size, size * (1 + 0.002 * i), size, 3 + 0.3 * i));
    return Union(parts);
}

MeshMaker::Mesh LooseTriangle()
{
    MeshMaker::Mesh mesh;
    mesh.vertices = {Point<double, 3>(0, 0, 0), Point<double, 3>(1, 0, 0), Point<double, 3>(0, 1, 0)};
    mesh.triangles = {MeshMaker::Triangle(0, 1, 2)};
    return mesh;
}

struct Case
{
    const char* name;
    MeshMaker::Mesh mesh;
    std::vector<int> dimensions;
};

// The program's file, as pairs over the mesh's vertices.
void ReadPairs(const std::string& path, Eigen::VectorXd& values, Eigen::MatrixXd& vectors)
{
    const Valdor::SpectrumData data = Valdor::ReadSpectrumFile(path);
    values = Eigen::Map<const Eigen::VectorXd>(data.eigenvalues.data(), data.pairCount);
    vectors = Eigen::Map<const Eigen::MatrixXd>(data.eigenvectors.data(), data.vectorLength, data.pairCount);
}
} // namespace

TEST(ManyComponents, TinyComponentsTakingMostPairsGiveTheSmallestOfTheDenseReference)
{
    // A torus of 96 vertices beside 100 tetrahedron surfaces, and a grid of 121 vertices beside 300
    // loose triangles: the tiny components hold most of the pairs, and at these counts the k pairs take
    // every pair of the torus or the grid but its largest, or all of them.
    const std::vector<Case> cases = {
        {"torus and 100 tetrahedra",
         Union({MeshMaker::Torus(12, 8), Copies(DenseReference::Tetrahedron(0), 100, 0.1)}),
         {200, 248}},
        {"grid and 300 triangles",
         Union({MeshMaker::SquareGrid(10), Copies(LooseTriangle(), 300, 0.05)}),
         {420, 510}},
    };
    for (const Case& c : cases)
    {
        const std::string mesh = TemporaryPath(".ply"), out = TemporaryPath(".spectrum");
        MeshMaker::WritePly(mesh, c.mesh);
        for (bool lump : {false, true})
        {
            const DenseReference::DenseSpectrum dense(DenseReference::AsStored(c.mesh), lump);
            for (int k : c.dimensions)
            {
                const std::string name =
                    std::string(c.name) + (lump ? ", lumped" : "") + ", --dim " + std::to_string(k);
                std::vector<std::string> options{"--in", mesh, "--dim", std::to_string(k), "--out", out};
                if (lump) options.push_back("--lump");
                const ProcessResult run = RunSpectrum(options);
                ASSERT_EQ(run.status, 0) << name << ": " << run.err;
                Eigen::VectorXd values;
                Eigen::MatrixXd vectors;
                ReadPairs(out, values, vectors);
                dense.ExpectSmallestPairs(values, vectors, name);
            }
        }
    }
}

TEST(ManyComponents, ProgressOfTheSolveCountsItsPairsApartFromTheKnownOnes)
{
    // A sphere beside five tetrahedron surfaces: six zero eigenvalues, and the 4·5 pairs of the
    // tetrahedra solved densely; at --dim 12 the Lanczos run seeks the 12 − 6 pairs of the sphere the
    // zeros leave and a block of 8 beyond them. The line says so, so that its number is not read as
    // pairs missing from the 12.
    const std::string mesh = TemporaryPath(".ply");
    MeshMaker::WritePly(mesh,
                        Union({MeshMaker::Icosphere(2), Copies(DenseReference::Tetrahedron(0), 5, 0.5)}));
    const ProcessResult run = RunSpectrum({"--in", mesh, "--dim", "12", "--verbose"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::regex line(
        "\\[PROGRESS\\] eigen-solve: 14 pairs converged after [0-9]+ restarts, beside 21 known "
        "\\(zero eigenvalues, small components\\); the count follows \\([0-9.]+ s\\)\n");
    EXPECT_TRUE(std::regex_search(run.err, line)) << run.err;
    EXPECT_NE(run.err.find("[PROGRESS] certified: the 12 smallest eigenpairs"), std::string::npos) << run.err;
}
