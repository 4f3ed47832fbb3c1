// The block iteration against closed forms: diagonal pencils whose eigenpairs are known, with repeated
// eigenvalues, deflated directions, both ends of the inverted spectrum, and spaces too small for a block.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "Valdor/BlockLanczos"

namespace
{
// S = diag(s), M = diag(m) on n rows, split as `parts` processes would hold it: the iteration is run on
// each part's rows with Sum adding the parts' contributions, here all in one object.
struct DiagonalPencil
{
    Eigen::VectorXd s, m;
    double shift;

    Eigen::Index Rows() const { return s.size(); }
    void Mass(const Eigen::MatrixXd& X, Eigen::MatrixXd& Y, const Valdor::Internal::SliceTask& task) const
    {
        Y = m.asDiagonal() * X;
        if (task)
            for (std::ptrdiff_t s = 0; s < Valdor::Internal::PassSlices(Rows()); s++) task(s);
    }
    void Solve(Eigen::MatrixXd& X, Eigen::MatrixXd&) const
    {
        X = (s - shift * m).cwiseInverse().asDiagonal() * X;
    }
    void Sum(double*, Eigen::Index) const {}
};

// λ_i = s_i / m_i with a unit-M-norm vector on row i: the pencil's eigenpairs.
Valdor::BlockResult Solved(const DiagonalPencil& pencil, Eigen::Index wanted, Eigen::Index block,
                           Spectra::SortRule selection,
                           const std::vector<const Eigen::MatrixXd*>& deflation = {})
{
    Valdor::BlockRun run;
    run.wanted = wanted;
    run.krylov = std::max(wanted + wanted / 2, wanted + 20);
    run.block = block;
    run.shift = pencil.shift;
    run.selection = selection;
    // Two threads take the parallel paths without a team of every core spinning over these small products.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(2);
    Valdor::BlockResult result =
        Valdor::BlockShiftInvert(pencil, run, deflation, Valdor::StartBlock(pencil.Rows(), 0, block));
    omp_set_num_threads(threads);
    return result;
}

void ExpectPairs(const DiagonalPencil& pencil, const Valdor::BlockResult& result,
                 const std::vector<double>& expected, const std::string& name)
{
    ASSERT_EQ(result.converged, static_cast<Eigen::Index>(expected.size())) << name;
    const Eigen::MatrixXd& Phi = result.pairs.vectors;
    for (size_t j = 0; j < expected.size(); j++)
    {
        const Eigen::Index c = static_cast<Eigen::Index>(j);
        EXPECT_NEAR(result.pairs.values[c], expected[j], 1e-9 * std::max(1.0, std::abs(expected[j])))
            << name << ", pair " << j;
        const Eigen::VectorXd residual = pencil.s.asDiagonal() * Phi.col(c) -
                                         result.pairs.values[c] * (pencil.m.asDiagonal() * Phi.col(c));
        // The iteration's tolerance is relative to ν = 1/(λ − σ): in λ it scales with the largest eigenvalue.
        EXPECT_LE(residual.norm(), 1e-9 * pencil.s.cwiseQuotient(pencil.m).maxCoeff())
            << name << ", pair " << j;
    }
    const Eigen::MatrixXd gram = Phi.transpose() * pencil.m.asDiagonal() * Phi;
    EXPECT_LE((gram - Eigen::MatrixXd::Identity(gram.rows(), gram.cols())).cwiseAbs().maxCoeff(), 1e-10)
        << name;
}

// A pencil on n rows whose eigenvalues are `spectrum` then 1 + i/2 for the rest, on rows in another
// order than the eigenvalues, with a mass that varies, so that the M inner product is not the plain one.
DiagonalPencil Pencil(Eigen::Index n, std::vector<double> spectrum, double shift)
{
    DiagonalPencil pencil{Eigen::VectorXd(n), Eigen::VectorXd(n), shift};
    for (Eigen::Index i = 0; static_cast<Eigen::Index>(spectrum.size()) < n; i++)
        spectrum.push_back(1.0 + 0.5 * i);
    for (Eigen::Index i = 0; i < n; i++) pencil.m[i] = 1.0 + 0.5 * std::sin(0.37 * i);
    for (Eigen::Index i = 0; i < n; i++)
    {
        const Eigen::Index row = (i * 7) % n;
        pencil.s[row] = spectrum[static_cast<size_t>(i)] * pencil.m[row];
    }
    return pencil;
}

std::vector<double> Copies(const std::vector<double>& values, int copies)
{
    std::vector<double> all;
    for (double value : values)
        for (int copy = 0; copy < copies; copy++) all.push_back(value);
    return all;
}

std::vector<double> SmallestOf(const DiagonalPencil& pencil, Eigen::Index count)
{
    std::vector<double> all;
    for (Eigen::Index i = 0; i < pencil.s.size(); i++) all.push_back(pencil.s[i] / pencil.m[i]);
    std::sort(all.begin(), all.end());
    all.resize(static_cast<size_t>(count));
    return all;
}
} // namespace

// The smallest eigenvalues above a shift below the spectrum, simple and repeated, for several block sizes
// (1 is the single-vector iteration); a block of b sees an eigenvalue of multiplicity up to b.
TEST(BlockLanczos, SmallestEigenvaluesOfDiagonalPencils)
{
    struct Case
    {
        const char* name;
        std::vector<double> repeated;
        Eigen::Index wanted, smallestBlock;
    };
    for (const Case& c :
         {Case{"simple", {}, 1, 1}, Case{"simple", {}, 30, 1}, Case{"triple", Copies({0.5}, 3), 1, 4},
          Case{"triples", Copies({0.5, 0.75}, 3), 10, 4}, Case{"eightfold", Copies({0.25}, 8), 14, 8}})
        for (Eigen::Index block : {1, 4, 8})
        {
            if (block < c.smallestBlock) continue;
            const DiagonalPencil pencil = Pencil(2000, c.repeated, -0.1);
            ExpectPairs(pencil, Solved(pencil, c.wanted, block, Spectra::SortRule::LargestAlge),
                        SmallestOf(pencil, c.wanted),
                        std::string(c.name) + ", " + std::to_string(c.wanted) + " wanted, block " +
                            std::to_string(block));
        }
}

// The eigenvalues just below a shift inside the spectrum (the search for pairs missing below a count),
// and a search that leaves deflated directions out: the eigenvectors of the three smallest eigenvalues.
TEST(BlockLanczos, BelowAShiftAndBesideDeflatedDirections)
{
    const DiagonalPencil pencil = Pencil(1500, {}, 10.3);
    const std::vector<double> all = SmallestOf(pencil, 1500);
    // 1, 1.5, …: the six below 10.3 nearest to it are 7.5 … 10.
    ExpectPairs(pencil, Solved(pencil, 6, 8, Spectra::SortRule::SmallestAlge),
                std::vector<double>(all.begin() + 13, all.begin() + 19), "below 10.3");

    DiagonalPencil above = pencil;
    above.shift = -0.1;
    Eigen::MatrixXd known = Eigen::MatrixXd::Zero(1500, 3);
    for (Eigen::Index i = 0; i < 3; i++)
    {
        const Eigen::Index row = (i * 7) % 1500;
        known(row, i) = 1 / std::sqrt(above.m[row]);
    }
    ExpectPairs(above, Solved(above, 5, 8, Spectra::SortRule::LargestAlge, {&known}),
                std::vector<double>(all.begin() + 3, all.begin() + 8), "deflated");
}

// Spaces barely larger than the request: the basis takes the whole space and every Ritz pair is exact.
TEST(BlockLanczos, SpacesTooSmallForABlock)
{
    for (const Eigen::Index n : {6, 12, 40})
    {
        const DiagonalPencil pencil = Pencil(n, Copies({0.5}, 2), -0.1);
        for (const Eigen::Index wanted : {Eigen::Index(1), n / 2, n - 1})
            ExpectPairs(pencil, Solved(pencil, wanted, 8, Spectra::SortRule::LargestAlge),
                        SmallestOf(pencil, wanted),
                        std::to_string(n) + " rows, " + std::to_string(wanted) + " wanted");
    }
}

// The start block depends on the global row only: a part of the rows starts as the whole does there.
TEST(BlockLanczos, StartBlockDependsOnTheGlobalRow)
{
    const Eigen::MatrixXd whole = Valdor::StartBlock(1000, 0, 8), part = Valdor::StartBlock(300, 400, 8);
    EXPECT_EQ(part, whole.middleRows(400, 300));
    EXPECT_LT(whole.cwiseAbs().maxCoeff(), 0.5);
    EXPECT_NE(Valdor::StartBlock(10, 0, 1, 1), Valdor::StartBlock(10, 0, 1, 2));
}
