// Eigenpairs against closed-form spectra and invariances, with matrices computed here from the positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/Spectrum"

namespace
{
const double Pi = std::acos(-1.0);

Spectrum<double> Compute(const MeshMaker::Mesh& mesh, unsigned int dimension, bool lump = false,
                         double offset = 100)
{
    Spectrum<double> spectrum;
    spectrum.set(mesh.vertices, mesh.triangles, dimension, offset, lump);
    return spectrum;
}

double Area(const MeshMaker::Mesh& mesh, const SimplexIndex<2, int>& t)
{
    const Point<double, 3> a = mesh.vertices[t[1]] - mesh.vertices[t[0]],
                           b = mesh.vertices[t[2]] - mesh.vertices[t[0]];
    const double cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    return 0.5 * std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
}

// xᵀ M y with the consistent P1 mass matrix of the mesh scaled to area 1 (area/6 and area/12 per triangle).
double MassProduct(const MeshMaker::Mesh& mesh, const std::vector<double>& x, const std::vector<double>& y)
{
    double total = 0, product = 0;
    for (const auto& t : mesh.triangles) total += Area(mesh, t);
    for (const auto& t : mesh.triangles)
    {
        const double area = Area(mesh, t) / total;
        for (int k = 0; k < 3; k++)
            for (int l = 0; l < 3; l++) product += x[t[k]] * y[t[l]] * area * (k == l ? 1.0 / 6 : 1.0 / 12);
    }
    return product;
}

// Moves every vertex a little, so that no eigenvalue is exactly repeated: a Lanczos run then finds
// the same pairs whatever the rounding of the assembly.
MeshMaker::Mesh Jittered(MeshMaker::Mesh mesh, double amplitude)
{
    unsigned int state = 12345;
    auto next = [&state] { return (state = state * 1103515245u + 12345u) / 4294967296.0 - 0.5; };
    for (auto& p : mesh.vertices) p += Point<double, 3>(next(), next(), next()) * amplitude;
    return mesh;
}
} // namespace

TEST(Spectrum, SphereGivesSphericalHarmonicEigenvalues)
{
    // On the sphere of area 1 (radius 1/√(4π)) the eigenvalues are 4π·l(l+1), each 2l+1 times.
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(3);
    const Spectrum<double> spectrum = Compute(sphere, 16);
    ASSERT_EQ(spectrum.eigenvalues.size(), 16u);
    EXPECT_NEAR(spectrum.eigenvalues[0], 0, 1e-8);
    int k = 1;
    for (int l = 1; l <= 3; l++)
        for (int j = 0; j < 2 * l + 1; j++, k++)
            EXPECT_NEAR(spectrum.eigenvalues[k], 4 * Pi * l * (l + 1), 0.02 * 4 * Pi * l * (l + 1))
                << "l=" << l;
}

TEST(Spectrum, FlatSquareGivesNeumannEigenvalues)
{
    // The unit square has area 1; its Neumann eigenvalues are π²(a² + b²).
    const MeshMaker::Mesh square = MeshMaker::SquareGrid(24);
    const Spectrum<double> spectrum = Compute(square, 8);
    const double expected[8] = {0, 1, 1, 2, 4, 4, 5, 5};
    for (int k = 0; k < 8; k++)
        EXPECT_NEAR(spectrum.eigenvalues[k], expected[k] * Pi * Pi, 0.02 * 5 * Pi * Pi) << k;
}

TEST(Spectrum, EigenpairsAscendAreMassOrthonormalAndStartConstant)
{
    const MeshMaker::Mesh torus = MeshMaker::Torus(24, 12);
    const Spectrum<double> spectrum = Compute(torus, 10);
    ASSERT_EQ(spectrum.eigenvectors.size(), 10u);
    EXPECT_TRUE(std::is_sorted(spectrum.eigenvalues.begin(), spectrum.eigenvalues.end()));
    EXPECT_NEAR(spectrum.eigenvalues[0], 0, 1e-8);
    for (double value : spectrum.eigenvectors[0]) EXPECT_NEAR(std::abs(value), 1, 1e-8);
    for (int i = 0; i < 10; i++)
    {
        ASSERT_EQ(spectrum.eigenvectors[i].size(), torus.vertices.size());
        for (int j = 0; j <= i; j++)
            EXPECT_NEAR(MassProduct(torus, spectrum.eigenvectors[i], spectrum.eigenvectors[j]),
                        i == j ? 1 : 0, 1e-8);
    }
}

TEST(Spectrum, ScalingTheMeshLeavesEigenvaluesUnchanged)
{
    MeshMaker::Mesh sphere = Jittered(MeshMaker::Icosphere(2), 0.01);
    const Spectrum<double> unit = Compute(sphere, 9);
    for (auto& p : sphere.vertices) p *= 37.5;
    const Spectrum<double> scaled = Compute(sphere, 9);
    for (int k = 1; k < 9; k++)
        EXPECT_NEAR(scaled.eigenvalues[k], unit.eigenvalues[k], 1e-8 * unit.eigenvalues[k]);
}

TEST(Spectrum, LumpedMassLowersTheEigenvalues)
{
    // The consistent mass matrix bounds the continuous eigenvalues from above; lumping moves them down.
    const MeshMaker::Mesh sphere = Jittered(MeshMaker::Icosphere(2), 0.01);
    const Spectrum<double> consistent = Compute(sphere, 9), lumped = Compute(sphere, 9, true);
    EXPECT_NEAR(lumped.eigenvalues[0], 0, 1e-8);
    for (int k = 1; k < 9; k++)
    {
        EXPECT_LT(lumped.eigenvalues[k], consistent.eigenvalues[k]);
        const int l = k < 4 ? 1 : 2;
        EXPECT_NEAR(lumped.eigenvalues[k], 4 * Pi * l * (l + 1), 0.1 * 4 * Pi * l * (l + 1));
    }
    // The lumped masses also sum to the area 1, so the constant vector is ±1.
    EXPECT_NEAR(std::abs(lumped.eigenvectors[0][0]), 1, 1e-8);
}

TEST(Spectrum, VerticesAfterTheLastReferencedOneGetZeroEntries)
{
    MeshMaker::Mesh sphere = Jittered(MeshMaker::Icosphere(1), 0.02);
    const Spectrum<double> plain = Compute(sphere, 4);
    sphere.vertices.push_back(Point<double, 3>(5, 5, 5));
    sphere.vertices.push_back(Point<double, 3>(-5, 5, 5));
    const Spectrum<double> padded = Compute(sphere, 4);
    for (int k = 0; k < 4; k++)
    {
        EXPECT_NEAR(padded.eigenvalues[k], plain.eigenvalues[k], 1e-9 * (1 + plain.eigenvalues[k]));
        ASSERT_EQ(padded.eigenvectors[k].size(), sphere.vertices.size());
        EXPECT_EQ(padded.eigenvectors[k][sphere.vertices.size() - 1], 0.0);
        EXPECT_EQ(padded.eigenvectors[k][sphere.vertices.size() - 2], 0.0);
    }
}
