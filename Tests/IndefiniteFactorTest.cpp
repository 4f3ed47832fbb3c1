// The indefinite factorisation: its inertia against dense eigenvalues, its solves, its failure.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "DeathTestText.h"
#include "MeshMaker.h"
#include "Valdor/Certificate"
#include "Valdor/FEMMesh"
#include "Valdor/IndefiniteFactor"

namespace
{
SparseMatrix<double, int> FromDense(const Eigen::MatrixXd& dense)
{
    SparseMatrix<double, int> matrix;
    matrix.Resize(static_cast<size_t>(dense.rows()));
    for (int i = 0; i < dense.rows(); i++)
    {
        std::vector<std::pair<int, double>> row;
        for (int j = 0; j < dense.cols(); j++)
            if (dense(i, j) != 0) row.emplace_back(j, dense(i, j));
        matrix.SetRowSize(i, row.size());
        for (size_t k = 0; k < row.size(); k++)
        {
            matrix[i][k].column = row[k].first;
            matrix[i][k].value = row[k].second;
        }
    }
    return matrix;
}

Eigen::MatrixXd ToDense(const SparseMatrix<double, int>& matrix)
{
    const int n = static_cast<int>(matrix.RowCount());
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; i++)
        for (size_t k = 0; k < matrix.RowSize(i); k++) dense(i, matrix[i][k].column) += matrix[i][k].value;
    return dense;
}

size_t DenseNegativeCount(const Eigen::MatrixXd& dense)
{
    const Eigen::VectorXd values = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(dense).eigenvalues();
    return static_cast<size_t>((values.array() < 0).count());
}

// S and M of a torus whose tube radius varies around the ring and the tube, so that its eigenvalues
// are simple, scaled to area 1.
std::pair<SparseMatrix<double, int>, SparseMatrix<double, int>> LumpyTorus()
{
    MeshMaker::Mesh torus = MeshMaker::Torus(11, 7);
    for (size_t i = 0; i < torus.vertices.size(); i++)
    {
        auto& p = torus.vertices[i];
        const double ring = std::atan2(p[1], p[0]), scale = 1 + 0.1 * std::sin(3 * ring + 0.3 * i);
        for (int d = 0; d < 3; d++) p[d] *= static_cast<float>(scale);
    }
    FEM::Mesh fem(torus.triangles.data(), torus.triangles.size());
    fem.SetMetricFromEmbedding([&torus](unsigned int i) { return torus.vertices[i]; });
    fem.SetArea(1.0);
    return {fem.GetStiffnessMatrix(), fem.GetMassMatrix(false)};
}

// S − σM of an icosphere of 2562 vertices, σ midway between its 5th and 6th distinct eigenvalues
// (near 4π·5·6 and 4π·6·7), large enough for METIS to dissect it rather than order it by minimum degree.
SparseMatrix<double, int> ShiftedSphere()
{
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(4);
    FEM::Mesh fem(sphere.triangles.data(), sphere.triangles.size());
    fem.SetMetricFromEmbedding([&sphere](unsigned int i) { return sphere.vertices[i]; });
    fem.SetArea(1.0);
    return Valdor::ShiftedMatrix(fem.GetStiffnessMatrix(), fem.GetMassMatrix(false), 4 * M_PI * 36);
}

constexpr IndefiniteFactor::Ordering Orderings[] = {IndefiniteFactor::Ordering::NestedDissection,
                                                    IndefiniteFactor::Ordering::MinimumDegree};
} // namespace

// Matrices whose pivots need exchanges or 2 × 2 blocks (zero diagonals), and a dense one.
TEST(IndefiniteFactor, NegativeCountMatchesDenseEigenvalues)
{
    Eigen::MatrixXd mixed = Eigen::MatrixXd::Zero(4, 4);
    mixed.diagonal() << 3, -1, 2, -5;
    Eigen::MatrixXd swap(2, 2);
    swap << 0, 1, 1, 0;
    Eigen::MatrixXd chain(3, 3);
    chain << 0, 2, 0, 2, 0, 1, 0, 1, -3;
    Eigen::MatrixXd dense(40, 40);
    for (int i = 0; i < 40; i++)
        for (int j = 0; j < 40; j++)
            dense(i, j) = std::sin(1.3 * (i + 1) * (j + 1)) + (i == j ? 0.2 * (i - 20) : 0);
    for (const Eigen::MatrixXd& matrix : {mixed, swap, chain, dense})
        for (IndefiniteFactor::Ordering ordering : Orderings)
        {
            ASSERT_GT(DenseNegativeCount(matrix), 0u);
            EXPECT_EQ(IndefiniteFactor(FromDense(matrix), ordering).NegativeCount(),
                      DenseNegativeCount(matrix))
                << matrix.rows() << " × " << matrix.rows() << ", ordering " << static_cast<int>(ordering);
        }
}

// S − σM of a mesh, σ in the gaps of its spectrum and within 1e-10 (relative) of an eigenvalue, on
// either side: the count, in either elimination order, is the number of eigenvalues below σ, as the
// dense eigenvalues of S − σM and of the generalised problem both say.
TEST(IndefiniteFactor, ShiftedLaplacianCountsTheEigenvaluesBelowTheShift)
{
    const auto [S, M] = LumpyTorus();
    const Eigen::VectorXd lambda =
        Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd>(ToDense(S), ToDense(M)).eigenvalues();
    for (int k : {1, 5, 20, 40})
        for (double sigma :
             {(lambda[k - 1] + lambda[k]) / 2, lambda[k] * (1 - 1e-10), lambda[k] * (1 + 1e-10)})
        {
            const SparseMatrix<double, int> shifted = Valdor::ShiftedMatrix(S, M, sigma);
            const size_t below = static_cast<size_t>((lambda.array() < sigma).count());
            ASSERT_EQ(DenseNegativeCount(ToDense(shifted)), below) << "sigma " << sigma;
            for (IndefiniteFactor::Ordering ordering : Orderings)
                EXPECT_EQ(IndefiniteFactor(shifted, ordering).NegativeCount(), below)
                    << "sigma " << sigma << ", ordering " << static_cast<int>(ordering);
        }
}

TEST(IndefiniteFactor, SolvesLikeADenseSolver)
{
    const auto [S, M] = LumpyTorus();
    const SparseMatrix<double, int> shifted = Valdor::ShiftedMatrix(S, M, 300.0);
    const Eigen::MatrixXd dense = ToDense(shifted);
    const int n = static_cast<int>(dense.rows());
    ASSERT_GT(DenseNegativeCount(dense), 2u);
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; i++) b[i] = std::cos(0.37 * i) + 0.01 * i;
    const Eigen::VectorXd expected = dense.fullPivLu().solve(b);

    const IndefiniteFactor factor(shifted);
    EXPECT_EQ(factor.size(), static_cast<size_t>(n));
    Eigen::VectorXd x(n);
    factor.solve(b.data(), x.data());
    EXPECT_LT((x - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff());
    // The solution may overwrite the right-hand side.
    factor.solve(b.data(), b.data());
    EXPECT_LT((b - x).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
}

// Any elimination order given to the factorisation (the natural one, its reverse, a stride through
// the unknowns) counts and solves alike; an order of another length, or one that repeats an unknown,
// is refused with the message of a matrix that cannot be factorised.
TEST(IndefiniteFactor, GivenOrdersCountAndSolveAlike)
{
    const auto [S, M] = LumpyTorus();
    const SparseMatrix<double, int> shifted = Valdor::ShiftedMatrix(S, M, 300.0);
    const Eigen::MatrixXd dense = ToDense(shifted);
    const int n = static_cast<int>(dense.rows());
    Eigen::VectorXd b(n);
    for (int i = 0; i < n; i++) b[i] = std::cos(0.37 * i) + 0.01 * i;
    const Eigen::VectorXd expected = dense.fullPivLu().solve(b);

    std::vector<int> natural(n), reverse(n), stride(n);
    for (int i = 0; i < n; i++) natural[i] = i, reverse[i] = n - 1 - i, stride[i] = (10 * i) % n;
    ASSERT_EQ(std::gcd(10, n), 1);
    for (const std::vector<int>& position : {natural, reverse, stride})
    {
        const IndefiniteFactor factor(shifted, position);
        EXPECT_EQ(factor.NegativeCount(), DenseNegativeCount(dense));
        Eigen::VectorXd x(n);
        factor.solve(b.data(), x.data());
        EXPECT_LT((x - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff());
    }

    std::vector<int> repeated = natural;
    repeated[1] = 0;
    for (const std::vector<int>& position : {std::vector<int>(natural.begin() + 1, natural.end()), repeated})
        EXPECT_EXIT(Handled([&] { IndefiniteFactor factor(shifted, position); }),
                    ::testing::ExitedWithCode(2),
                    Exactly("[ERROR] IndefiniteFactor::IndefiniteFactor Failed to factorize matrix\n"));
}

// A block of right-hand sides solves as its columns do one by one, in place or not; no columns
// leave x as it was.
TEST(IndefiniteFactor, BlockSolveMatchesSingleSolves)
{
    const auto [S, M] = LumpyTorus();
    const IndefiniteFactor factor(Valdor::ShiftedMatrix(S, M, 300.0));
    const Eigen::Index n = static_cast<Eigen::Index>(factor.size()), columns = 5;
    Eigen::MatrixXd B(n, columns), expected(n, columns);
    for (Eigen::Index j = 0; j < columns; j++)
        for (Eigen::Index i = 0; i < n; i++) B(i, j) = std::cos(0.37 * i + 1.1 * j) + 0.01 * j;
    for (Eigen::Index j = 0; j < columns; j++) factor.solve(B.col(j).data(), expected.col(j).data());
    const double scale = expected.cwiseAbs().maxCoeff();

    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(n, columns);
    factor.solve(B.data(), X.data(), columns);
    EXPECT_LT((X - expected).cwiseAbs().maxCoeff(), 1e-12 * scale);
    factor.solve(B.data(), B.data(), columns);
    EXPECT_LT((B - expected).cwiseAbs().maxCoeff(), 1e-12 * scale);
    factor.solve(B.data(), X.data(), 0);
    EXPECT_LT((X - expected).cwiseAbs().maxCoeff(), 1e-12 * scale);
}

// A zero column (an empty row, or a zero on the diagonal with nothing beside it) and a rank-one
// block make the matrix singular.
TEST(IndefiniteFactor, SingularMatrixEndsTheRunWithItsMessage)
{
    Eigen::MatrixXd empty = Eigen::MatrixXd::Zero(3, 3), zero = Eigen::MatrixXd::Zero(2, 2), rankOne(2, 2);
    empty(0, 0) = 1, empty(2, 2) = -2;
    zero(0, 0) = 1;
    rankOne << 1, -1, -1, 1;
    for (const Eigen::MatrixXd& matrix : {empty, zero, rankOne})
        EXPECT_EXIT(Handled([&] { IndefiniteFactor factor(FromDense(matrix)); }),
                    ::testing::ExitedWithCode(2),
                    Exactly("[ERROR] IndefiniteFactor::IndefiniteFactor Failed to factorize matrix\n"))
            << matrix;
}

// One analysis for every shift: refactorised at σ after σ, the counts are those of the dense eigenvalues
// (the same as a fresh factorisation's), and a refactorisation of the analysed matrix itself solves to
// the same bits as the first. Another pattern is refused.
TEST(IndefiniteFactor, RefactorisedShiftsCountLikeFreshFactorisations)
{
    const auto [S, M] = LumpyTorus();
    const Eigen::VectorXd lambda =
        Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd>(ToDense(S), ToDense(M)).eigenvalues();
    const SparseMatrix<double, int> first = Valdor::ShiftedMatrix(S, M, (lambda[9] + lambda[10]) / 2);
    IndefiniteFactor factor(first);
    for (int k : {40, 1, 20, 5, 60})
        for (double sigma : {(lambda[k - 1] + lambda[k]) / 2, lambda[k] * (1 + 1e-10)})
        {
            factor.Refactorise(Valdor::ShiftedMatrix(S, M, sigma));
            EXPECT_EQ(factor.NegativeCount(), static_cast<size_t>((lambda.array() < sigma).count()))
                << "sigma " << sigma;
        }

    const IndefiniteFactor fresh(first);
    factor.Refactorise(first);
    std::vector<double> b(first.RowCount()), x(b.size()), y(b.size());
    for (size_t i = 0; i < b.size(); i++) b[i] = std::cos(0.7 * static_cast<double>(i));
    fresh.solve(b.data(), x.data());
    factor.solve(b.data(), y.data());
    EXPECT_EQ(x, y);

    EXPECT_EXIT(Handled([&] { factor.Refactorise(S * S); }), ::testing::ExitedWithCode(2),
                Exactly("[ERROR] IndefiniteFactor::Refactorise The matrix has another pattern\n"));
}

// Factorisations on eight threads at once, each sweeping its own shifts (sequential MUMPS keeps state
// of the running factorisation in its Fortran modules): every count is right.
TEST(IndefiniteFactor, ThreadsFactoriseAtOnce)
{
    const auto [S, M] = LumpyTorus();
    const Eigen::VectorXd lambda =
        Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd>(ToDense(S), ToDense(M)).eigenvalues();
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 6; round++)
                {
                    const int k = 1 + (7 * t + 11 * round) % 60;
                    const double sigma = (lambda[k - 1] + lambda[k]) / 2;
                    IndefiniteFactor factor(Valdor::ShiftedMatrix(S, M, sigma));
                    wrong[t] += factor.NegativeCount() != static_cast<size_t>(k);
                    factor.Refactorise(Valdor::ShiftedMatrix(S, M, (lambda[k] + lambda[k + 1]) / 2));
                    wrong[t] += factor.NegativeCount() != static_cast<size_t>(k + 1);
                }
            });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// The nested-dissection order is the same from factorisation to factorisation, also while other
// threads order at the same time (METIS's random generator is one for the process): every factor of
// one matrix solves to the same bits, and has as many entries.
TEST(IndefiniteFactor, NestedDissectionIsTheSameOnEveryThread)
{
    const SparseMatrix<double, int> shifted = ShiftedSphere();
    std::vector<double> b(shifted.RowCount());
    for (size_t i = 0; i < b.size(); i++) b[i] = std::cos(0.7 * static_cast<double>(i));
    std::vector<double> expected(b.size());
    const IndefiniteFactor alone(shifted, IndefiniteFactor::Ordering::NestedDissection);
    ASSERT_EQ(alone.NegativeCount(), 36u); // 1 + 3 + 5 + 7 + 9 + 11 eigenvalues below 4π·36
    alone.solve(b.data(), expected.data());

    std::vector<int> differing(6, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++)
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < 3; round++)
                {
                    const IndefiniteFactor factor(shifted, IndefiniteFactor::Ordering::NestedDissection);
                    std::vector<double> x(b.size());
                    factor.solve(b.data(), x.data());
                    differing[t] += x != expected || factor.FactorEntries() != alone.FactorEntries();
                }
            });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(differing, std::vector<int>(6, 0));
}
