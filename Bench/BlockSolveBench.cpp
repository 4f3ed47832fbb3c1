// Milliseconds per right-hand side of the program's Cholesky solves with blocks of right-hand sides, on
// an icosphere's S + 100·M (area 1, consistent mass): the matrix is factorised once, then blocks of 1, 2,
// 4, 8 and 16 columns (and 3 and 12, which take the general loops) are solved, each width first solved
// a few times so that the solver settles on its team of threads. Per width: the best and the median
// of the repeats, per right-hand side, their ratio to one column's best, and the largest residual.
// The thread count is the environment's (OMP_NUM_THREADS).
//
// Usage: BlockSolveBench [icosphere level, default 7: 163,842 vertices; 8: 655,362] [repeats, default 20]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/FEMMesh"
#include "Valdor/Solver"
#include "Valdor/UnitAreaMatrices"

namespace
{
// The largest |A x − b| over the rows and columns, A given by its rows, b and x n × columns.
double Residual(const SparseMatrix<double, int>& A, const std::vector<double>& x,
                const std::vector<double>& b, int columns)
{
    const size_t n = A.RowCount();
    double largest = 0;
    for (int c = 0; c < columns; c++)
        for (size_t i = 0; i < n; i++)
        {
            double sum = -b[c * n + i];
            for (size_t k = 0; k < A.RowSize(i); k++) sum += A[i][k].value * x[c * n + A[i][k].column];
            largest = std::max(largest, std::abs(sum));
        }
    return largest;
}
} // namespace

int main(int argc, char** argv)
{
    const int level = argc > 1 ? std::atoi(argv[1]) : 7;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(level);
    FEM::Mesh mesh(sphere.triangles.data(), sphere.triangles.size());
    mesh.SetMetricFromEmbedding([&](unsigned int i) { return sphere.vertices[i]; });
    mesh.SetArea(1.0);
    const SparseMatrix<double, int> A =
        Valdor::Combination(mesh.GetStiffnessMatrix(), 1.0, mesh.GetMassMatrix(false), 100.0);
    const size_t n = A.RowCount();
    const auto start = std::chrono::steady_clock::now();
    const EigenSolverCholeskyLDLt<double> solver(A);
    const double factorise = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("icosphere level %d: %zu vertices, %d threads, factorised in %.2f s, %d repeats\n", level, n,
                omp_get_max_threads(), factorise, repeats);
    std::printf("%8s %14s %14s %10s %10s\n", "columns", "best ms/rhs", "median ms/rhs", "vs 1", "residual");
    double single = 0;
    for (int columns : {1, 2, 4, 8, 16, 3, 12})
    {
        const size_t m = static_cast<size_t>(columns);
        std::vector<double> b(n * m), x(n * m);
        for (size_t c = 0; c < m; c++)
            for (size_t i = 0; i < n; i++) b[c * n + i] = std::cos(0.37 * i + 1.3 * c) + 0.01 * (c + 1);
        for (int warm = 0; warm < 8; warm++) solver.solve(b.data(), x.data(), columns);
        std::vector<double> times;
        for (int r = 0; r < repeats; r++)
        {
            const auto begin = std::chrono::steady_clock::now();
            solver.solve(b.data(), x.data(), columns);
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        }
        std::sort(times.begin(), times.end());
        const double best = 1e3 * times.front() / columns, median = 1e3 * times[times.size() / 2] / columns;
        if (columns == 1) single = best;
        std::printf("%8d %14.3f %14.3f %10.2f %10.1e\n", columns, best, median, best / single,
                    Residual(A, x, b, columns));
    }
}
