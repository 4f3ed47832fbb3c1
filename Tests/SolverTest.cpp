// The Cholesky solver on small matrices whose solutions are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <omp.h>

#include <Eigen/Dense>

#include "MeshMaker.h"
#include "Valdor/FEMMesh"
#include "DeathTestText.h"
#include "Valdor/IndefiniteFactor"
#include "Valdor/Solver"
#include "Valdor/Threads"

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

// S + 100·M of a mesh scaled to area 1: the matrix the spectrum factorises.
SparseMatrix<double, int> ShiftedLaplacian(const MeshMaker::Mesh& mesh)
{
    FEM::Mesh fem(mesh.triangles.data(), mesh.triangles.size());
    fem.SetMetricFromEmbedding([&mesh](unsigned int i) { return mesh.vertices[i]; });
    fem.SetArea(1.0);
    const SparseMatrix<double, int> M = fem.GetMassMatrix(false);
    SparseMatrix<double, int> A = fem.GetStiffnessMatrix();
    for (size_t i = 0; i < A.RowCount(); i++)
        for (size_t k = 0; k < M.RowSize(i); k++) A[i][k].value += 100 * M[i][k].value;
    return A;
}

// Two separate surfaces, an icosphere of the given level and a torus (a forest of elimination trees), and
// an isolated unknown 5·x = b: large enough for the solves to spread over the threads (from level 6 on,
// with separators whose rectangles are split over the team).
SparseMatrix<double, int> TwoSurfacesAndAnIsolatedUnknown(int level)
{
    MeshMaker::Mesh mesh = MeshMaker::Icosphere(level);
    const MeshMaker::Mesh torus = MeshMaker::Torus(120, 40);
    const int offset = static_cast<int>(mesh.vertices.size());
    for (const auto& p : torus.vertices) mesh.vertices.push_back(p);
    for (const auto& t : torus.triangles)
        mesh.triangles.push_back(MeshMaker::Triangle(t[0] + offset, t[1] + offset, t[2] + offset));
    const SparseMatrix<double, int> shifted = ShiftedLaplacian(mesh);
    const int n = static_cast<int>(shifted.RowCount()) + 1;
    SparseMatrix<double, int> A;
    A.Resize(n);
    for (int i = 0; i + 1 < n; i++)
    {
        A.SetRowSize(i, shifted.RowSize(i));
        for (size_t k = 0; k < shifted.RowSize(i); k++) A[i][k] = shifted[i][k];
    }
    A.SetRowSize(n - 1, 1);
    A[n - 1][0].column = n - 1;
    A[n - 1][0].value = 5.0;
    return A;
}

// n × columns right-hand sides, column-major, each column different.
std::vector<double> RightHandSides(size_t n, int columns)
{
    std::vector<double> b(n * columns);
    for (int c = 0; c < columns; c++)
        for (size_t i = 0; i < n; i++) b[c * n + i] = std::cos(0.37 * i + 1.1 * c) + 0.01 * ((i + c) % 17);
    return b;
}

// The largest |A x − b| over the rows and the columns of b and x (n × columns, column-major).
double LargestResidual(const SparseMatrix<double, int>& A, const std::vector<double>& x,
                       const std::vector<double>& b)
{
    const size_t n = A.RowCount();
    double largest = 0;
    for (size_t c = 0; c < b.size() / n; c++)
        for (size_t i = 0; i < n; i++)
        {
            double sum = -b[c * n + i];
            for (size_t k = 0; k < A.RowSize(i); k++) sum += A[i][k].value * x[c * n + A[i][k].column];
            largest = std::max(largest, std::abs(sum));
        }
    return largest;
}

// The block solve of b against the solves of its columns one at a time, relative to each column's size.
void ExpectColumnsSolvedAlone(const EigenSolverCholeskyLDLt<double>& solver, const std::vector<double>& b,
                              const std::vector<double>& x, int columns)
{
    const size_t n = solver.size();
    std::vector<double> alone(n);
    for (int c = 0; c < columns; c++)
    {
        solver.solve(b.data() + c * n, alone.data());
        double largest = 0, difference = 0;
        for (size_t i = 0; i < n; i++)
        {
            largest = std::max(largest, std::abs(alone[i]));
            difference = std::max(difference, std::abs(x[c * n + i] - alone[i]));
        }
        EXPECT_LE(difference, 1e-13 * largest) << "column " << c << " of " << columns;
    }
}

// The dense form of A, repeated entries added.
Eigen::MatrixXd Dense(const SparseMatrix<double, int>& A)
{
    const int n = static_cast<int>(A.RowCount());
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; i++)
        for (size_t k = 0; k < A.RowSize(i); k++) dense(i, A[i][k].column) += A[i][k].value;
    return dense;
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
    const auto x = Solve(FromRows({{{0, 2.0}}, {{1, 4.0}}, {{2, 0.5}}}), {1, 1, 1});
    EXPECT_DOUBLE_EQ(x[0], 0.5);
    EXPECT_DOUBLE_EQ(x[1], 0.25);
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
    const SparseMatrix<double, int> A = ShiftedLaplacian(MeshMaker::Torus(12, 8));

    const int n = static_cast<int>(A.RowCount());
    const Eigen::MatrixXd dense = Dense(A);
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

// Large matrices on several thread counts, judged by the residual.
TEST(Solver, LargeMatricesSolveOnAnyNumberOfThreads)
{
    const SparseMatrix<double, int> A = TwoSurfacesAndAnIsolatedUnknown(5);
    const int n = static_cast<int>(A.RowCount());

    std::vector<double> b(n);
    for (int i = 0; i < n; i++) b[i] = std::cos(0.37 * i) + 0.01 * (i % 17);
    const int threads = omp_get_max_threads();
    for (int count : {1, 2, 3, 8})
    {
        omp_set_num_threads(count);
        EigenSolverCholeskyLDLt<double> solver(A);
        std::vector<double> x(n);
        solver.solve(b.data(), x.data());
        EXPECT_LT(LargestResidual(A, x, b), 1e-11) << count << " threads";
        EXPECT_DOUBLE_EQ(x[n - 1], b[n - 1] / 5.0);
    }
    omp_set_num_threads(threads);
}

// Blocks of right-hand sides solved at once (20: a block of 16, then one of 4), against a dense solver and
// against their columns solved one at a time; the solution may overwrite the right-hand sides.
TEST(Solver, BlocksSolveLikeTheirColumnsAndADenseSolver)
{
    const SparseMatrix<double, int> A = ShiftedLaplacian(MeshMaker::Torus(12, 8));
    const int n = static_cast<int>(A.RowCount());
    const Eigen::MatrixXd dense = Dense(A);
    const auto ldlt = dense.ldlt();
    const EigenSolverCholeskyLDLt<double> solver(A);

    for (int columns : {1, 3, 8, 16, 20})
    {
        std::vector<double> b = RightHandSides(n, columns), x(b.size());
        solver.solve(b.data(), x.data(), columns);
        const Eigen::MatrixXd expected = ldlt.solve(Eigen::Map<const Eigen::MatrixXd>(b.data(), n, columns));
        const double scale = expected.cwiseAbs().maxCoeff();
        EXPECT_LE((Eigen::Map<const Eigen::MatrixXd>(x.data(), n, columns) - expected).cwiseAbs().maxCoeff(),
                  1e-10 * scale)
            << columns << " columns";
        ExpectColumnsSolvedAlone(solver, b, x, columns);
        solver.solve(b.data(), b.data(), columns);
        EXPECT_TRUE(b == x) << columns << " columns, solved in place";
    }
}

// On a matrix whose solves spread over the threads (subtrees, then separators split over the team), a
// block solves A x = b, gives the same bits on every team size that the solver tries in its first solves
// (4, 2, 1), and agrees with its columns solved one at a time, on a factor built for one thread or four.
TEST(Solver, LargeBlocksGiveTheSameBitsOnEveryTeamSize)
{
    const SparseMatrix<double, int> A = TwoSurfacesAndAnIsolatedUnknown(6);
    const size_t n = A.RowCount();
    const int threads = omp_get_max_threads();
    for (int count : {1, 4})
    {
        omp_set_num_threads(count);
        const EigenSolverCholeskyLDLt<double> solver(A);
        for (int columns : {1, 3, 8, 16})
        {
            const std::vector<double> b = RightHandSides(n, columns);
            std::vector<double> first(b.size()), x(b.size());
            solver.solve(b.data(), first.data(), columns);
            for (int solve = 1; solve < 4; solve++)
            {
                solver.solve(b.data(), x.data(), columns);
                EXPECT_TRUE(x == first) << count << " threads, " << columns << " columns, solve " << solve;
            }
            EXPECT_LT(LargestResidual(A, first, b), 1e-11) << count << " threads, " << columns << " columns";
            ExpectColumnsSolvedAlone(solver, b, first, columns);
        }
    }
    omp_set_num_threads(threads);
}

// A factor made while the BusyPool is in use solves on the pool: the same bits as a factor made for an
// OpenMP team on every core (the same cut of the tree, every sum in the same order), the one-thread
// factor's x up to rounding, and a dense solver's, for one right-hand side and blocks (20: 16, then 4).
TEST(Solver, PooledSolvesAgreeWithTeamPlainAndDenseSolves)
{
    const SparseMatrix<double, int> A = ShiftedLaplacian(MeshMaker::Torus(70, 50)); // a factor of 138k values
    const int n = static_cast<int>(A.RowCount());
    const Eigen::MatrixXd dense = Dense(A);
    const Eigen::LLT<Eigen::MatrixXd> llt(dense);

    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const EigenSolverCholeskyLDLt<double> plain(A);
    Valdor::Internal::busyPool = true;
    const EigenSolverCholeskyLDLt<double> pooled(A);
    Valdor::Internal::busyPool = false; // the factor keeps the choice it was made with
    omp_set_num_threads(Valdor::AvailableCores());
    const EigenSolverCholeskyLDLt<double> team(A);
    omp_set_num_threads(threads);

    for (int columns : {1, 3, 8, 20})
    {
        const std::vector<double> b = RightHandSides(n, columns);
        std::vector<double> x(b.size()), onTeam(b.size()), alone(b.size());
        pooled.solve(b.data(), x.data(), columns);
        team.solve(b.data(), onTeam.data(), columns);
        plain.solve(b.data(), alone.data(), columns);
        EXPECT_TRUE(x == onTeam) << columns << " columns";
        const Eigen::Map<const Eigen::MatrixXd> X(x.data(), n, columns), Alone(alone.data(), n, columns);
        const Eigen::MatrixXd expected = llt.solve(Eigen::Map<const Eigen::MatrixXd>(b.data(), n, columns));
        const double scale = expected.cwiseAbs().maxCoeff();
        EXPECT_LE((X - Alone).cwiseAbs().maxCoeff(), 1e-13 * scale) << columns << " columns";
        EXPECT_LE((X - expected).cwiseAbs().maxCoeff(), 1e-10 * scale) << columns << " columns";
        std::vector<double> single(n), singleOnTeam(n);
        pooled.solve(b.data(), single.data());
        team.solve(b.data(), singleOnTeam.data());
        EXPECT_TRUE(single == singleOnTeam);
        EXPECT_LE(
            (Eigen::Map<const Eigen::VectorXd>(single.data(), n) - expected.col(0)).cwiseAbs().maxCoeff(),
            1e-10 * scale);
    }
}

// The factorisations run their dense kernels on one thread; the solves and the rest of the program
// keep the thread counts they had.
TEST(Solver, FactorisationsLeaveTheThreadCountsAsTheyWere)
{
    const int threads = omp_get_max_threads(), blasThreads = openblas_get_num_threads();
    omp_set_num_threads(3);
    openblas_set_num_threads(3);
    const SparseMatrix<double, int> A = ShiftedLaplacian(MeshMaker::Torus(12, 8));
    {
        const EigenSolverCholeskyLDLt<double> solver(A);
        EXPECT_EQ(omp_get_max_threads(), 3);
        EXPECT_EQ(openblas_get_num_threads(), 3);
    }
    {
        const IndefiniteFactor factor(A);
        EXPECT_EQ(omp_get_max_threads(), 3);
        EXPECT_EQ(openblas_get_num_threads(), 3);
    }
    openblas_set_num_threads(blasThreads);
    omp_set_num_threads(threads);
}

// A singular matrix (an empty row, a zero diagonal) and an indefinite one are not positive definite.
TEST(Solver, MatrixNotPositiveDefiniteEndsTheRunWithItsMessage)
{
    EXPECT_EXIT(
        Handled(
            [&] {
                Solve(FromRows({{{0, 1.0}}, {}, {{2, 1.0}}}), {1, 1, 1});
            }),
        ::testing::ExitedWithCode(2),
        "^\\[ERROR\\] EigenSolverCholeskyLDLt::EigenSolverCholeskyLDLt Failed to factorize matrix\n$");
    EXPECT_EXIT(Handled(
                    [&] {
                        Solve(FromRows({{{0, 1.0}}, {{1, 0.0}}}), {1, 1});
                    }),
                ::testing::ExitedWithCode(2), "Failed to factorize matrix");
    EXPECT_EXIT(Handled(
                    [&] {
                        Solve(FromRows({{{0, 2.0}}, {{1, -4.0}}, {{2, 0.5}}}), {1, 1, 1});
                    }),
                ::testing::ExitedWithCode(2), "Failed to factorize matrix");
}
