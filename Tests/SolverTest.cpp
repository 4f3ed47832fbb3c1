// The LDLᵀ solver on small matrices whose solutions are known.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <Eigen/Dense>

#include "MeshMaker.h"
#include "Valdor/FEMMesh"
#include "Valdor/Solver"

namespace
{
// A SparseMatrix from rows of (column, value) pairs.
SparseMatrix<double, int> FromRows(const std::vector<std::vector<std::pair<int, double>>>& rows)
{
    SparseMatrix<double, int> matrix;
    matrix.Resize(rows.size());
    for (size_t i = 0; i < rows.size(); i++)
    {
        matrix.SetRowSize(i, rows[i].size());
        for (size_t k = 0; k < rows[i].size(); k++)
        {
            matrix[i][k].column = rows[i][k].first;
            matrix[i][k].value = rows[i][k].second;
        }
    }
    return matrix;
}

std::vector<double> Solve(const SparseMatrix<double, int>& matrix, const std::vector<double>& b)
{
    EigenSolverCholeskyLDLt<double> solver(matrix);
    std::vector<double> x(b.size());
    solver.solve(b.data(), x.data());
    return x;
}
} // namespace

TEST(Solver, DiagonalMatrixDividesByItsDiagonal)
{
    const auto x = Solve(FromRows({{{0, 2.0}}, {{1, -4.0}}, {{2, 0.5}}}), {1, 1, 1});
    EXPECT_DOUBLE_EQ(x[0], 0.5);
    EXPECT_DOUBLE_EQ(x[1], -0.25); // negative pivots are accepted
    EXPECT_DOUBLE_EQ(x[2], 2.0);
}

TEST(Solver, ReadsTheLowerTriangleAndAddsRepeatedEntries)
{
    // [[4, 1], [1, 3]] as full rows, as the lower triangle only, and with its diagonal split in two.
    const std::vector<double> b = {1, 2}, expected = {1.0 / 11, 7.0 / 11};
    const auto full = Solve(FromRows({{{0, 4.0}, {1, 1.0}}, {{0, 1.0}, {1, 3.0}}}), b);
    const auto lower = Solve(FromRows({{{0, 4.0}, {1, 99.0}}, {{0, 1.0}, {1, 3.0}}}), b);
    const auto split = Solve(FromRows({{{0, 1.5}, {1, 1.0}, {0, 2.5}}, {{1, 3.0}, {0, 1.0}}}), b);
    for (int i = 0; i < 2; i++)
    {
        EXPECT_NEAR(full[i], expected[i], 1e-15);
        EXPECT_NEAR(lower[i], expected[i], 1e-15);
        EXPECT_NEAR(split[i], expected[i], 1e-15);
    }
}

TEST(Solver, ShiftedLaplacianSolvesLikeADenseSolver)
{
    MeshMaker::Mesh mesh = MeshMaker::Torus(12, 8);
    FEM::Mesh fem(mesh.triangles.data(), mesh.triangles.size());
    fem.SetMetricFromEmbedding([&mesh](unsigned int i) { return mesh.vertices[i]; });
    fem.SetArea(1.0);
    const SparseMatrix<double, int> M = fem.GetMassMatrix(false);
    SparseMatrix<double, int> A = fem.GetStiffnessMatrix();
    for (size_t i = 0; i < A.RowCount(); i++)
        for (size_t k = 0; k < M.RowSize(i); k++) A[i][k].value += 100 * M[i][k].value;

    const int n = static_cast<int>(A.RowCount());
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; i++)
        for (size_t k = 0; k < A.RowSize(i); k++) dense(i, A[i][k].column) += A[i][k].value;
    std::vector<double> b(n);
    for (int i = 0; i < n; i++) b[i] = std::sin(0.7 * i) + 0.1 * i;
    const Eigen::VectorXd expected = dense.ldlt().solve(Eigen::Map<Eigen::VectorXd>(b.data(), n));

    const auto x = Solve(A, b);
    for (int i = 0; i < n; i++) EXPECT_NEAR(x[i], expected[i], 1e-10 * expected.cwiseAbs().maxCoeff());

    // The solution may overwrite the right-hand side.
    EigenSolverCholeskyLDLt<double> solver(A);
    solver.solve(b.data(), b.data());
    for (int i = 0; i < n; i++) EXPECT_NEAR(b[i], x[i], 1e-12 * expected.cwiseAbs().maxCoeff());
}

TEST(Solver, ZeroPivotEndsTheRunWithItsMessage)
{
    EXPECT_EXIT(
        Solve(FromRows({{{0, 1.0}}, {}, {{2, 1.0}}}), {1, 1, 1}), ::testing::ExitedWithCode(2),
        "^\\[ERROR\\] EigenSolverCholeskyLDLt::EigenSolverCholeskyLDLt Failed to factorize matrix\n$");
    EXPECT_EXIT(Solve(FromRows({{{0, 1.0}}, {{1, 0.0}}}), {1, 1}), ::testing::ExitedWithCode(2),
                "Failed to factorize matrix");
}
