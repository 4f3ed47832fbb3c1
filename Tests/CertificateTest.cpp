// Spectra of meshes with repeated eigenvalues and several components, against dense references: the
// k smallest eigenpairs every time, or an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "DeathTestText.h"
#include "DenseReference.h"
#include "MeshMaker.h"
#include "Process.h"
#include "Valdor/Ply"
#include "Valdor/PlyVertexData"
#include "Valdor/Spectrum"

namespace
{
const double Pi = std::acos(-1.0);

using DenseReference::DenseSpectrum;
using DenseReference::Tetrahedron;
using DenseReference::Transformed;
using DenseReference::Union;

MeshMaker::Mesh Tetrahedra(int count)
{
    std::vector<MeshMaker::Mesh> parts;
    for (int i = 0; i < count; i++) parts.push_back(Transformed(Tetrahedron(3.0 * i), 1, 1 + 0.01 * i, 1));
    return Union(parts);
}

MeshMaker::Mesh SampleTorus()
{
    using Factory = VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>>;
    std::vector<Factory::VertexType> vertices;
    MeshMaker::Mesh mesh;
    int encoding;
    PLY::ReadTriangles(std::string(VALDOR_SOURCE_DIR) + "/Data/torus.ply", Factory(), vertices,
                       mesh.triangles, &encoding);
    for (const Factory::VertexType& v : vertices)
    {
        const Point<float, 3>& p = v.get<0>();
        mesh.vertices.push_back(Point<double, 3>(p[0], p[1], p[2]));
    }
    return mesh;
}

struct Fixture
{
    const char* name;
    MeshMaker::Mesh mesh;
    unsigned int dimension;
};

std::vector<Fixture> Fixtures()
{
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(2);
    return {
        {"icosphere:2", sphere, 4},
        {"icosphere:3", MeshMaker::Icosphere(3), 9},
        {"Data/torus.ply", SampleTorus(), 10},
        {"torus:48x24", MeshMaker::Torus(48, 24), 10},
        {"stretched icosphere:3", Transformed(MeshMaker::Icosphere(3), 1.0005, 1.001, 1), 2},
        {"three tetrahedra", Tetrahedra(3), 3},
        {"47 tetrahedra", Tetrahedra(47), 60},
        {"two spheres", Union({sphere, Transformed(sphere, 2, 2, 2, 5)}), 12},
        {"sphere and tetrahedra", Union({sphere, Tetrahedra(5)}), 12},
    };
}

// The spectrum's pairs against the dense reference.
void ExpectSmallestPairs(const Spectrum<double>& spectrum, const DenseSpectrum& dense, unsigned int k,
                         const std::string& name)
{
    ASSERT_EQ(spectrum.eigenvalues.size(), k) << name;
    const Eigen::Index n = dense.S.rows();
    Eigen::VectorXd lambda(k);
    Eigen::MatrixXd Phi(n, k);
    for (unsigned int j = 0; j < k; j++)
    {
        lambda[j] = spectrum.eigenvalues[j];
        for (Eigen::Index i = 0; i < n; i++) Phi(i, j) = spectrum.eigenvectors[j][static_cast<size_t>(i)];
    }
    dense.ExpectSmallestPairs(lambda, Phi, name);
}
} // namespace

TEST(Certificate, SmallestPairsOfSymmetricAndSplitMeshesMatchTheDenseReference)
{
    for (const Fixture& f : Fixtures())
    {
        const DenseSpectrum dense(f.mesh, false);
        // Each fixture once as the program solves it, and once with every component in the Lanczos run.
        for (size_t denseLimit : {Valdor::DenseComponentLimit, size_t(0)})
        {
            SpectrumSettings settings;
            settings.denseComponentLimit = denseLimit;
            Spectrum<double> spectrum;
            spectrum.set(f.mesh.vertices, f.mesh.triangles, f.dimension, 100.0, false, nullptr, settings);
            ExpectSmallestPairs(spectrum, dense, f.dimension,
                                std::string(f.name) + (denseLimit ? "" : ", all by Lanczos"));
        }
    }
}

TEST(Certificate, LumpedMassAndOtherOffsetsGiveTheSameCertifiedPairs)
{
    const MeshMaker::Mesh mesh = MeshMaker::Icosphere(3);
    const DenseSpectrum lumped(mesh, true), consistent(mesh, false);
    for (double offset : {1e-3, 1.0, 1e4})
    {
        Spectrum<double> spectrum;
        spectrum.set(mesh.vertices, mesh.triangles, 16, offset, false);
        ExpectSmallestPairs(spectrum, consistent, 16, "offset " + std::to_string(offset));
    }
    Spectrum<double> spectrum;
    spectrum.set(mesh.vertices, mesh.triangles, 9, 100.0, true);
    ExpectSmallestPairs(spectrum, lumped, 9, "lumped");
}

TEST(Certificate, TwoSpheresHaveTheUnionOfTheirSpectra)
{
    // Spheres with area fractions f and 1 − f (radii 1 and 2: f = 1/5) have eigenvalues
    // 4π·l(l+1)/f and 4π·l(l+1)/(1−f), l(l+1) from the discrete sphere: the union, merged.
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(3);
    const DenseSpectrum alone(sphere, false);
    Spectrum<double> spectrum;
    const MeshMaker::Mesh both = Union({sphere, Transformed(sphere, 2, 2, 2, 5)});
    spectrum.set(both.vertices, both.triangles, 20, 100.0, false);
    std::vector<double> expected;
    for (Eigen::Index j = 0; j < alone.values.size() && j < 20; j++)
        for (double f : {0.2, 0.8}) expected.push_back(alone.values[j] / f);
    std::sort(expected.begin(), expected.end());
    for (size_t j = 0; j < 20; j++)
        EXPECT_NEAR(spectrum.eigenvalues[j], expected[j], 1e-8 * (expected[j] + 4 * Pi)) << "pair " << j;
    EXPECT_NEAR(expected[2], 4 * Pi * 2 / 0.8, 0.02 * expected[2]); // l = 1 of the larger sphere
}

// The iteration's threads do not survive a plain fork: the death test re-executes the test binary.
class CertificateDeathTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CertificateDeathTest, MissingPairsAreCompletedOrTheCountIsAnError)
{
    // Four non-zero pairs of the dense solve with one taken out of the triple of l = 1: below a shift
    // above the fifth pair (l = 2, five copies) lie 9 eigenvalues, of which the candidates hold 5. A round
    // completes them; without rounds, the certificate refuses.
    const MeshMaker::Mesh mesh = MeshMaker::Icosphere(2);
    const Valdor::UnitAreaMatrices m = Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, false);
    const FEM::Components components = FEM::ConnectedComponents(m.triangles, m.Size());
    const DenseSpectrum dense(mesh, false);
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> solver(dense.S, dense.M);
    Valdor::EigenPairs found{Eigen::VectorXd(4), Eigen::MatrixXd(dense.S.rows(), 4)};
    int kept = 0;
    for (int j : {1, 2, 4, 5})
    {
        found.values[kept] = solver.eigenvalues()[j];
        found.vectors.col(kept++) = solver.eigenvectors().col(j);
    }
    std::vector<int> rows(m.Size());
    for (size_t i = 0; i < rows.size(); i++) rows[i] = static_cast<int>(i);
    const auto certify = [&](int rounds)
    {
        Valdor::LanczosPart part(m.S, m.M, components, rows, {0}, 100.0, nullptr);
        const std::vector<Valdor::PartPairs> exact{
            {rows, Valdor::EigenPairs{Eigen::VectorXd::Zero(1), part.Constants()}}};
        return Valdor::CompleteAndCertify(m.S, m.M, exact, &part, found, 5, rounds);
    };
    const Valdor::EigenPairs completed = certify(3);
    for (int j = 0; j < 5; j++)
        EXPECT_NEAR(completed.values[j], dense.values[j], 1e-8 * (dense.values[j] + 4 * Pi)) << "pair " << j;

    EXPECT_EXIT(
        Handled([&] { certify(0); }), ::testing::ExitedWithCode(2),
        "^\\[ERROR\\] The eigenvalue count does not close: 9 eigenvalues lie below 77\\.[0-9]+, 5 pairs "
        "were found there\n$");
}

TEST(Certificate, ProgramRefusesOffsetsTooLargeForAnAccurateResult)
{
    const std::string mesh = TemporaryPath(".ply"), out = TemporaryPath(".spectrum");
    MeshMaker::WritePly(mesh, MeshMaker::Icosphere(2), MeshMaker::Encoding::BinaryLittleEndian);
    const ProcessResult refused = RunProcess(
        VALDOR_SPECTRUM_EXE, {"Spectrum", "--in", mesh, "--off", "1e6", "--dim", "4", "--out", out});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "[ERROR] Spectral offset is too large for an accurate result: 1e+06 (at most 10000)\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(std::ifstream(out).good());
}

TEST(Certificate, PairsAboveTheResidualBoundAreRefinedToTheDenseReference)
{
    // The dense pairs of a stretched sphere (clusters split a little) beside a tetrahedron, with the
    // vectors of the l = 1 triple and of one l = 2 pair disturbed to residuals near 1e-5, as a large offset
    // leaves them: the refinement brings them back to the reference pairs, and leaves the others as they
    // were.
    const MeshMaker::Mesh mesh =
        Union({Transformed(MeshMaker::Icosphere(2), 1.0, 1.02, 0.97), Tetrahedra(1)});
    const Valdor::UnitAreaMatrices m = Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, false);
    const DenseSpectrum dense(mesh, false);
    const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> solver(dense.S, dense.M);
    const Eigen::Index k = 12;
    Valdor::EigenPairs pairs{solver.eigenvalues().head(k), solver.eigenvectors().leftCols(k)};
    const std::vector<Eigen::Index> disturbed{2, 3, 4, 7};
    Eigen::MatrixXd noise = Eigen::MatrixXd::Random(pairs.vectors.rows(), k);
    for (Eigen::Index j : disturbed) pairs.vectors.col(j) += 1e-5 * noise.col(j);
    Valdor::RayleighQuotients(m.S, m.M, pairs);
    Valdor::PairAccuracy accuracy = Valdor::MeasureAccuracy(m.S, m.M, pairs);
    for (Eigen::Index j : disturbed) ASSERT_GT(accuracy.residuals[j], 1e-6) << "pair " << j;
    const Eigen::MatrixXd kept = pairs.vectors;

    std::vector<char> refinable(k, 1);
    ASSERT_TRUE(Valdor::RefineInaccurate(m.S, m.M, pairs, accuracy, refinable));
    for (Eigen::Index j = 0; j < k; j++)
    {
        EXPECT_LT(accuracy.residuals[j], 1e-9) << "pair " << j;
        EXPECT_LT(accuracy.orthonormality[j], 1e-10) << "pair " << j;
        EXPECT_NEAR(pairs.values[j], dense.values[j], 1e-10 * (dense.values[j] + 4 * Pi)) << "pair " << j;
        // An undisturbed pair is kept as it was, though the sorting may swap it with a pair of the
        // same eigenvalue (the two components' zero pairs differ only by rounding).
        if (std::find(disturbed.begin(), disturbed.end(), j) == disturbed.end())
        {
            bool unchanged = false;
            for (Eigen::Index i = 0; i < k; i++)
                unchanged = unchanged || (pairs.vectors.col(j) - kept.col(i)).norm() == 0.0;
            EXPECT_TRUE(unchanged) << "pair " << j;
        }
    }
}
