// Meshes put together from parts, and the full spectrum of a mesh's own matrices by a dense
// generalised eigen-solve: the reference that the sparse computation is held to.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "MeshMaker.h"
#include "Valdor/UnitAreaMatrices"

namespace DenseReference
{
/// The parts side by side in one mesh, the indices of each part moved past those before it.
inline MeshMaker::Mesh Union(const std::vector<MeshMaker::Mesh>& parts)
{
    MeshMaker::Mesh all;
    for (const MeshMaker::Mesh& part : parts)
    {
        const int base = static_cast<int>(all.vertices.size());
        all.vertices.insert(all.vertices.end(), part.vertices.begin(), part.vertices.end());
        for (SimplexIndex<2, int> t : part.triangles)
        {
            for (int k = 0; k < 3; k++) t[k] += base;
            all.triangles.push_back(t);
        }
    }
    return all;
}

/// Every position scaled by (sx, sy, sz), then moved by `shift` along x.
inline MeshMaker::Mesh Transformed(MeshMaker::Mesh mesh, double sx, double sy, double sz, double shift = 0)
{
    for (Point<double, 3>& p : mesh.vertices) p = Point<double, 3>(sx * p[0] + shift, sy * p[1], sz * p[2]);
    return mesh;
}

/// The surface of the tetrahedron with corners at the origin and the unit vectors, moved by `shift`
/// along x.
inline MeshMaker::Mesh Tetrahedron(double shift)
{
    MeshMaker::Mesh mesh;
    mesh.vertices = {Point<double, 3>(shift, 0, 0), Point<double, 3>(shift + 1, 0, 0),
                     Point<double, 3>(shift, 1, 0), Point<double, 3>(shift, 0, 1)};
    mesh.triangles = {MeshMaker::Triangle(0, 2, 1), MeshMaker::Triangle(0, 1, 3),
                      MeshMaker::Triangle(0, 3, 2), MeshMaker::Triangle(1, 2, 3)};
    return mesh;
}

/// The mesh with its positions rounded to single precision, as a PLY file written by MeshMaker holds them.
inline MeshMaker::Mesh AsStored(MeshMaker::Mesh mesh)
{
    // Through a volatile float: GCC 12 at -O2 drops the round trip double → float → double of a
    // vectorised loop, and the positions would keep their double digits.
    for (Point<double, 3>& p : mesh.vertices)
        for (unsigned int d = 0; d < 3; d++)
        {
            volatile float stored = static_cast<float>(p[d]);
            p[d] = stored;
        }
    return mesh;
}

/// All eigenpairs of the mesh's own matrices, by a dense generalised eigen-solve (rows: the vertices in use).
struct DenseSpectrum
{
    Eigen::MatrixXd S, M;
    Eigen::VectorXd values;

    DenseSpectrum(const MeshMaker::Mesh& mesh, bool lump)
    {
        const Valdor::UnitAreaMatrices matrices =
            Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, lump);
        const Eigen::Index n = static_cast<Eigen::Index>(matrices.Size());
        S = M = Eigen::MatrixXd::Zero(n, n);
        for (size_t i = 0; i < matrices.Size(); i++)
        {
            for (size_t k = 0; k < matrices.S.RowSize(i); k++)
                S(static_cast<Eigen::Index>(i), matrices.S[i][k].column) += matrices.S[i][k].value;
            for (size_t k = 0; k < matrices.M.RowSize(i); k++)
                M(static_cast<Eigen::Index>(i), matrices.M[i][k].column) += matrices.M[i][k].value;
        }
        values = Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd>(S, M, Eigen::EigenvaluesOnly)
                     .eigenvalues();
    }

    /// Checks k pairs (values ascending, vectors n × k over the rows) against the reference: the k
    /// smallest eigenvalues to 1e-8 of their scale |λ| + 4π, every pair an eigenpair of the dense
    /// matrices to that accuracy, and the vectors M-orthonormal.
    void ExpectSmallestPairs(const Eigen::VectorXd& lambda, const Eigen::MatrixXd& Phi,
                             const std::string& name) const
    {
        const double weylGap = 4 * std::acos(-1.0);
        const Eigen::Index k = lambda.size();
        ASSERT_EQ(Phi.cols(), k) << name;
        ASSERT_EQ(Phi.rows(), S.rows()) << name;
        for (Eigen::Index j = 0; j < k; j++)
        {
            const double scale = std::abs(values[j]) + weylGap;
            EXPECT_NEAR(lambda[j], values[j], 1e-8 * scale) << name << ", pair " << j;
            const Eigen::VectorXd residual = S * Phi.col(j) - lambda[j] * M * Phi.col(j);
            EXPECT_LT(residual.norm(), 1e-8 * scale * (M * Phi.col(j)).norm()) << name << ", pair " << j;
        }
        const Eigen::MatrixXd gram = Phi.transpose() * M * Phi;
        EXPECT_LT((gram - Eigen::MatrixXd::Identity(k, k)).cwiseAbs().maxCoeff(), 1e-8) << name;
    }
};
} // namespace DenseReference
