// The same input gives the same spectrum file, byte for byte, although the threads meet in a different
// order on every run, and on any number of threads beyond one (one thread takes the serial paths, which
// sum in other orders).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "MeshMaker.h"
#include "Process.h"
#include "Valdor/FEMMesh"
#include "Valdor/Solver"

namespace
{
// OMP_NUM_THREADS=threads for the programs started in its lifetime.
class ThreadsVariable
{
public:
    explicit ThreadsVariable(int threads) : previous(std::getenv("OMP_NUM_THREADS") != nullptr)
    {
        if (previous) value = std::getenv("OMP_NUM_THREADS");
        setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    }
    ~ThreadsVariable()
    {
        if (previous)
            setenv("OMP_NUM_THREADS", value.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }

private:
    bool previous;
    std::string value;
};

// The spectrum file of `dimension` pairs of the mesh, on `threads` threads.
std::string SpectrumBytes(const std::string& mesh, int dimension, int threads)
{
    const ThreadsVariable variable(threads);
    const std::string out = TemporaryPath(".spectrum");
    const ProcessResult result =
        RunSpectrum({"--in", mesh, "--dim", std::to_string(dimension), "--out", out});
    EXPECT_EQ(result.status, 0) << result.err;
    return ReadWholeFile(out);
}
} // namespace

TEST(Reproducible, RepeatedRunsWriteTheSameBytes)
{
    // Large enough for the parallel assembly and the parallel solves over subtrees and separators.
    const std::string mesh = TemporaryPath(".ply");
    MeshMaker::WritePly(mesh, MeshMaker::Icosphere(6));
    const std::string first = SpectrumBytes(mesh, 20, 4);
    ASSERT_EQ(first.size(), 20u + 8u * 20u * (40962u + 1u));
    for (int run = 1; run < 5; run++)
        EXPECT_TRUE(SpectrumBytes(mesh, 20, 4) == first) << "run " << run << " differs from the first";
}

// Every product of the iteration, down to the dense eigenproblem of each restart (a few hundred rows at
// 100 pairs), is formed alike on 2 and on 4 threads.
TEST(Reproducible, TwoAndFourThreadsWriteTheSameBytes)
{
    const std::string mesh = TemporaryPath(".ply");
    MeshMaker::WritePly(mesh, MeshMaker::Icosphere(6));
    EXPECT_TRUE(SpectrumBytes(mesh, 100, 2) == SpectrumBytes(mesh, 100, 4));
}

// A solve runs on a number of threads chosen by the times of earlier solves; the first solves try every
// team size, and all must give the same bits, on the same matrix assembled on different thread counts.
TEST(Reproducible, SolvesGiveTheSameBitsOnEveryTeamSize)
{
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(5);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(8);
    std::vector<double> first;
    for (int assembly : {1, 8})
    {
        omp_set_num_threads(assembly);
        FEM::Mesh mesh(sphere.triangles.data(), sphere.triangles.size());
        mesh.SetMetricFromEmbedding([&sphere](unsigned int i) { return sphere.vertices[i]; });
        mesh.SetArea(1.0);
        const SparseMatrix<double, int> M = mesh.GetMassMatrix(false);
        SparseMatrix<double, int> A = mesh.GetStiffnessMatrix();
        for (size_t i = 0; i < A.RowCount(); i++)
            for (size_t k = 0; k < M.RowSize(i); k++) A[i][k].value += 100 * M[i][k].value;
        omp_set_num_threads(8);
        const EigenSolverCholeskyLDLt<double> solver(A);
        std::vector<double> b(A.RowCount()), x(A.RowCount());
        for (size_t i = 0; i < b.size(); i++) b[i] = std::sin(0.37 * static_cast<double>(i));
        for (int solve = 0; solve < 6; solve++)
        {
            solver.solve(b.data(), x.data());
            if (first.empty()) first = x;
            ASSERT_TRUE(x == first) << "assembly on " << assembly << " threads, solve " << solve;
        }
    }
    omp_set_num_threads(threads);
}
