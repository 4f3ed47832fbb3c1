// Seconds of the sparse factorisations on an icosphere's matrices (area 1, consistent mass): CHOLMOD's
// analysis with AMD and with METIS, its supernodal factorisation and its own solve; the program's
// Cholesky solver (CHOLMOD, then the supernodal copy) and its parallel solve; the indefinite
// factorisation of S − σM (σ in a gap of the sphere's spectrum) in MUMPS's minimum degree order, in
// METIS's nested dissection computed for it, and in the order of the Cholesky factorisation of
// S + 100 M handed over, each with its inertia, the entries of its factor and its solve, and the count
// at a second shift factorised on the analysis of the first (what the certificate's further counts
// cost); solves of blocks of right-hand sides against as many single solves.
// Each figure is the best of the repeats; the thread count is the environment's (OMP_NUM_THREADS).
// CHOLMOD alone runs its dense kernels on OpenBLAS's threads, the program's solver on one thread
// (SerialSection): the two lines tell what the threads buy, or cost on a loaded machine.
//
// Usage: FactorBench [icosphere level, default 8: 655,362 vertices] [repeats, default 3]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <cholmod.h>

#include "MeshMaker.h"
#include "Valdor/Certificate"
#include "Valdor/FEMMesh"
#include "Valdor/IndefiniteFactor"
#include "Valdor/Solver"

namespace
{
int repeats = 3;

double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Best(const std::function<void()>& work)
{
    double best = INFINITY;
    for (int r = 0; r < repeats; r++) best = std::min(best, Seconds(work));
    return best;
}

// The largest |A x − b| over the rows, A given by its rows.
double Residual(const SparseMatrix<double, int>& A, const std::vector<double>& x,
                const std::vector<double>& b)
{
    double largest = 0;
    for (size_t i = 0; i < A.RowCount(); i++)
    {
        double sum = -b[i];
        for (size_t k = 0; k < A.RowSize(i); k++) sum += A[i][k].value * x[A[i][k].column];
        largest = std::max(largest, std::abs(sum));
    }
    return largest;
}

// Times building a factorisation of `matrix` and one solve with it, and prints its row of the table
// without ending the line; returns the factorisation.
template<typename Factor>
std::unique_ptr<Factor> TimeFactor(const char* name, const SparseMatrix<double, int>& matrix,
                                   const std::vector<double>& b, std::vector<double>& x)
{
    std::unique_ptr<Factor> factor;
    const double build = Best(
        [&]
        {
            factor.reset();
            factor = std::make_unique<Factor>(matrix);
        });
    const double solve = Best([&] { factor->solve(b.data(), x.data()); });
    std::printf("%-34s %8s %10.3f %12s %10.4f %10.1e", name, "", build, "", solve, Residual(matrix, x, b));
    return factor;
}

// CHOLMOD alone with one ordering: analysis, supernodal factorisation, entries in L, its solve.
void Cholmod(const SparseMatrix<double, int>& A, int ordering, const char* name, const std::vector<double>& b)
{
    Valdor::Internal::CholmodCommon cholmod;
    cholmod_common& common = cholmod.common;
    common.method[0].ordering = ordering;
    cholmod_sparse* lower = Valdor::Internal::LowerTriangle(A, common);
    cholmod_factor* L = nullptr;
    const double analyse = Best(
        [&]
        {
            cholmod_l_free_factor(&L, &common);
            L = cholmod_l_analyze(lower, &common);
        });
    const double factorise = Best([&] { cholmod_l_factorize(lower, L, &common); });
    cholmod_dense* B = cholmod_l_allocate_dense(b.size(), 1, b.size(), CHOLMOD_REAL, &common);
    std::copy(b.begin(), b.end(), static_cast<double*>(B->x));
    cholmod_dense* X = nullptr;
    const double solve = Best(
        [&]
        {
            cholmod_l_free_dense(&X, &common);
            X = cholmod_l_solve(CHOLMOD_A, L, B, &common);
        });
    const double* x = static_cast<const double*>(X->x);
    std::printf("%-34s %8.3f %10.3f %10.1f M %10.4f %10.1e\n", name, analyse, factorise, common.lnz / 1e6,
                solve, Residual(A, std::vector<double>(x, x + b.size()), b));
    cholmod_l_free_dense(&X, &common);
    cholmod_l_free_dense(&B, &common);
    cholmod_l_free_factor(&L, &common);
    cholmod_l_free_sparse(&lower, &common);
}
// CHOLMOD's METIS order of A as positions: unknown i is eliminated at step position[i].
std::vector<int> CholeskyOrder(const SparseMatrix<double, int>& A)
{
    Valdor::Internal::CholmodCommon cholmod;
    cholmod_sparse* lower = Valdor::Internal::LowerTriangle(A, cholmod.common);
    cholmod_factor* L = cholmod_l_analyze(lower, &cholmod.common);
    std::vector<int> position(A.RowCount());
    const auto* order = static_cast<const SuiteSparse_long*>(L->Perm);
    for (size_t k = 0; k < position.size(); k++)
        position[static_cast<size_t>(order[k])] = static_cast<int>(k);
    cholmod_l_free_factor(&L, &cholmod.common);
    cholmod_l_free_sparse(&lower, &cholmod.common);
    return position;
}
} // namespace

int main(int argc, char** argv)
{
    const int level = argc > 1 ? std::atoi(argv[1]) : 8;
    if (argc > 2) repeats = std::max(1, std::atoi(argv[2]));
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(level);
    FEM::Mesh mesh(sphere.triangles.data(), sphere.triangles.size());
    mesh.SetMetricFromEmbedding([&](unsigned int i) { return sphere.vertices[i]; });
    mesh.SetArea(1.0);
    const SparseMatrix<double, int> M = mesh.GetMassMatrix(false), S = mesh.GetStiffnessMatrix();
    const SparseMatrix<double, int> A = Valdor::Combination(S, 1.0, M, 100.0);
    // Midway between the sphere's eigenvalues 4π·13·14 and 4π·14·15: 196 of them lie below.
    const double sigma = 4 * M_PI * (13 * 14 + 14 * 15) / 2.0;
    const SparseMatrix<double, int> shifted = Valdor::ShiftedMatrix(S, M, sigma);
    const size_t n = A.RowCount();
    std::vector<double> b(n), x(n);
    for (size_t i = 0; i < n; i++) b[i] = std::cos(0.37 * static_cast<double>(i));

    std::printf("icosphere level %d: %zu vertices, %d threads, best of %d\n", level, n, omp_get_max_threads(),
                repeats);
    std::printf("%-34s %8s %10s %12s %10s %10s\n", "S + 100 M", "analyse", "factorise", "entries in L",
                "one solve", "residual");
    Cholmod(A, CHOLMOD_AMD, "CHOLMOD supernodal, AMD", b);
    Cholmod(A, CHOLMOD_METIS, "CHOLMOD supernodal, METIS", b);
    TimeFactor<EigenSolverCholeskyLDLt<double>>("program's solver (METIS, copy)", A, b, x);
    std::printf("\n");
    std::printf("\n");

    // A further shift, in the gap below: 169 eigenvalues lie below it.
    const double below = 4 * M_PI * (12 * 13 + 13 * 14) / 2.0;
    const SparseMatrix<double, int> second = Valdor::ShiftedMatrix(S, M, below);
    std::printf("\nS - sigma M, sigma = %.6g (196 eigenvalues below), and sigma' = %.6g (169 below)\n", sigma,
                below);
    std::printf("%-22s %14s %12s %12s %10s %10s %10s %10s\n", "indefinite (MUMPS)", "order+analyse+",
                "factorise", "entries in L", "count", "count at", "one solve", "residual");
    std::printf("%-22s %14s %12s %12s %10s %10s %10s\n", "", "factorise (s)", "again (s)", "", "", "sigma'",
                "(s)");
    // The nested dissection that the Cholesky factorisation of S + 100 M has already computed for the
    // same pattern, handed over: what a count costs when it orders nothing itself.
    const std::vector<int> choleskyOrder = CholeskyOrder(A);
    const std::pair<const char*, std::function<std::unique_ptr<IndefiniteFactor>()>> makers[] = {
        {"MUMPS's AMD", [&]
         { return std::make_unique<IndefiniteFactor>(shifted, IndefiniteFactor::Ordering::MinimumDegree); }},
        {"METIS (CHOLMOD)",
         [&] {
             return std::make_unique<IndefiniteFactor>(shifted, IndefiniteFactor::Ordering::NestedDissection);
         }},
        {"Cholesky's METIS order",
         [&] { return std::make_unique<IndefiniteFactor>(shifted, choleskyOrder); }}};
    for (const auto& [name, make] : makers)
    {
        std::unique_ptr<IndefiniteFactor> factor;
        const double fresh = Best(
            [&]
            {
                factor.reset();
                factor = make();
            });
        const size_t count = factor->NegativeCount(), entries = factor->FactorEntries();
        const double solve = Best([&] { factor->solve(b.data(), x.data()); });
        const double residual = Residual(shifted, x, b);
        const double again = Best([&] { factor->Refactorise(second); });
        std::printf("%-22s %14.3f %12.3f %10.1f M %10zu %10zu %10.4f %10.1e\n", name, fresh, again,
                    entries / 1e6, count, factor->NegativeCount(), solve, residual);
    }

    // Solves of a block of right-hand sides at once against as many single solves, on the factor of
    // S − σ' M (nested dissection).
    const IndefiniteFactor factor(second);
    for (std::ptrdiff_t columns : {4, 8, 16})
    {
        std::vector<double> B(n * columns), X(B.size());
        for (size_t i = 0; i < B.size(); i++) B[i] = std::cos(0.37 * static_cast<double>(i));
        const double single = Best(
            [&]
            {
                for (std::ptrdiff_t j = 0; j < columns; j++) factor.solve(&B[j * n], &X[j * n]);
            });
        const double block = Best([&] { factor.solve(B.data(), X.data(), columns); });
        std::printf("%2td right-hand sides: %8.4f s one by one, %8.4f s as a block (%.2f x)\n", columns,
                    single, block, single / block);
    }
}
