// The pool of helper threads: every chunk once, jobs back to back and from two callers, the worker of each
// call, and the mass product and the spectrum that a busy machine's path gives.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/ChunkPool"
#include "Valdor/EigenSolve"
#include "Valdor/FEMMesh"
#include "Valdor/SerialSection"
#include "Valdor/SpectrumOperators"
#include "Valdor/Spectrum"

namespace
{
// Runs `jobs` jobs of `chunks` chunks on `pool` and returns how often each chunk ran.
std::vector<int> RunCounts(Valdor::ChunkPool& pool, std::ptrdiff_t chunks, int jobs)
{
    std::vector<std::atomic<int>> counts(static_cast<size_t>(chunks));
    for (int j = 0; j < jobs; j++)
        pool.Run(chunks, [&](std::ptrdiff_t c) { counts[static_cast<size_t>(c)]++; });
    return std::vector<int>(counts.begin(), counts.end());
}
} // namespace

// Job after job, each chunk runs exactly once per job, whether the job has no chunk, one, a few or many.
TEST(ChunkPool, EveryChunkRunsOncePerJob)
{
    for (int threads : {1, 4, 15})
    {
        Valdor::ChunkPool pool(threads);
        EXPECT_EQ(pool.Threads(), threads);
        for (std::ptrdiff_t chunks : {0, 1, 7, 1000})
            EXPECT_EQ(RunCounts(pool, chunks, 200), std::vector<int>(static_cast<size_t>(chunks), 200))
                << threads << " threads, " << chunks << " chunks";
    }
}

// A second thread that runs jobs while the first does gets its own chunks done, each once.
TEST(ChunkPool, TwoCallersAtOnceEachGetTheirChunks)
{
    Valdor::ChunkPool pool(4);
    std::vector<int> other;
    std::thread second([&] { other = RunCounts(pool, 300, 300); });
    const std::vector<int> first = RunCounts(pool, 500, 300);
    second.join();
    EXPECT_EQ(first, std::vector<int>(500, 300));
    EXPECT_EQ(other, std::vector<int>(300, 300));
}

// RunOnWorkers names the thread of each call: every chunk once, on a worker 0 … Threads()−1, never two
// calls at once on one worker (so that each may use scratch of its worker's own).
TEST(ChunkPool, EachCallKnowsItsWorker)
{
    for (int threads : {1, 4, 15})
    {
        Valdor::ChunkPool pool(threads);
        std::vector<std::atomic<int>> busy(static_cast<size_t>(threads)), counts(1000);
        std::atomic<int> outside{0}, overlaps{0};
        for (int job = 0; job < 50; job++)
            pool.RunOnWorkers(1000,
                              [&](std::ptrdiff_t c, int worker)
                              {
                                  if (worker < 0 || worker >= threads)
                                  {
                                      outside++;
                                      return;
                                  }
                                  if (busy[static_cast<size_t>(worker)]++ != 0) overlaps++;
                                  counts[static_cast<size_t>(c)]++;
                                  std::this_thread::yield();
                                  busy[static_cast<size_t>(worker)]--;
                              });
        EXPECT_EQ(outside.load(), 0) << threads << " threads";
        EXPECT_EQ(overlaps.load(), 0) << threads << " threads";
        EXPECT_EQ(std::vector<int>(counts.begin(), counts.end()), std::vector<int>(1000, 50)) << threads;
    }
}

// A chunk that throws, on the caller or on a helper: Run rethrows the first exception once every call has
// returned, and the pool takes the next job as usual.
TEST(ChunkPool, ExceptionOfAChunkReachesTheCaller)
{
    Valdor::ChunkPool pool(4);
    for (std::ptrdiff_t failing : {0, 500, 999})
    {
        std::atomic<int> running{0}, ran{0};
        std::atomic<bool> overlapped{false};
        const auto job = [&](std::ptrdiff_t c)
        {
            running++;
            ran++;
            std::this_thread::yield();
            if (c == failing)
            {
                running--;
                Valdor::Fail("[ERROR] chunk %td\n", c);
            }
            running--;
        };
        try
        {
            pool.Run(1000, job);
            ADD_FAILURE() << "no exception from chunk " << failing;
        }
        catch (const Valdor::Error& error)
        {
            EXPECT_STREQ(error.what(), ("[ERROR] chunk " + std::to_string(failing) + "\n").c_str());
            overlapped = running.load() != 0;
        }
        EXPECT_FALSE(overlapped) << "a chunk still ran after Run returned";
        EXPECT_LE(ran.load(), 1000);
        EXPECT_EQ(RunCounts(pool, 100, 3), std::vector<int>(100, 3));
    }
}

// The mass product on the BusyPool (chunks of rows) gives the bits of the usual product, which agree with
// M X formed entry by entry from the matrix's rows, zero entries and all; so do the inner products that
// the product's slice task forms along the way.
TEST(ChunkPool, PooledMassProductIsTheUsualProduct)
{
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(5); // 10,242 rows of about 7 entries
    FEM::Mesh mesh(sphere.triangles.data(), sphere.triangles.size());
    mesh.SetMetricFromEmbedding([&](unsigned int i) { return sphere.vertices[i]; });
    const SparseMatrix<double, int> M = mesh.GetMassMatrix(false);
    const Valdor::MassOperator mass(M);
    const Eigen::Index n = mass.rows();
    for (Eigen::Index columns : {1, 16})
    {
        const Eigen::MatrixXd X = Eigen::MatrixXd::Random(n, columns);
        Eigen::MatrixXd usual, pooled;
        mass.Product(X, usual);
        Valdor::Internal::busyPool = true;
        ASSERT_EQ(Valdor::UsesBusyPool(n * 7 * columns * Valdor::SparseEntryValues), columns == 16);
        mass.Product(X, pooled);
        Valdor::Internal::busyPool = false;
        EXPECT_TRUE(pooled == usual) << columns << " columns";
        Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(n, columns);
        for (Eigen::Index i = 0; i < n; i++)
            for (size_t k = 0; k < M.RowSize(i); k++)
                expected.row(i) += M[i][k].value * X.row(M[i][k].column);
        EXPECT_LE((pooled - expected).cwiseAbs().maxCoeff(), 1e-14 * expected.cwiseAbs().maxCoeff())
            << columns;

        // Inner products formed slice by slice as the product makes its rows, on either path, have the
        // bits of a pass of their own over the finished product.
        Eigen::MatrixXd sums;
        const Eigen::MatrixXd separate = Valdor::Internal::InnerProducts(X, usual, sums);
        for (bool busy : {false, true})
        {
            const Valdor::Internal::Blocks parts{X};
            Eigen::MatrixXd Y(n, columns);
            const Valdor::Internal::SlicedInnerProducts products(parts, Y, sums);
            Valdor::Internal::busyPool = busy;
            mass.Product(X, Y, [&](std::ptrdiff_t s) { products.Slice(s); });
            Valdor::Internal::busyPool = false;
            EXPECT_TRUE(Y == usual) << columns << " columns, busy " << busy;
            EXPECT_TRUE(products.Total() == separate) << columns << " columns, busy " << busy;
        }
    }
}

// With every core busy, the passes over the Krylov basis, the rotations and the certificate's products
// run on the pool, whose chunks form their sums as the usual path's slices do: the spectrum is the
// same, bit for bit.
TEST(ChunkPool, BusyMachinePathGivesTheSameSpectrum)
{
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(5); // 10,242 vertices
    const unsigned int dimension = 100;
    // The bound of a larger mesh's passes, so that this one's go to the pool as well.
    const std::ptrdiff_t bound = std::ptrdiff_t(1) << 20;
    ASSERT_TRUE(static_cast<std::ptrdiff_t>(sphere.vertices.size()) *
                    Valdor::KrylovSize(dimension, static_cast<Eigen::Index>(sphere.vertices.size())) >=
                bound);
    Spectrum<double> usual, busy;
    usual.set(sphere.vertices, sphere.triangles, dimension, 100, false);
    Valdor::Internal::busyPool = true;
    Valdor::Internal::pooledValues = bound;
    busy.set(sphere.vertices, sphere.triangles, dimension, 100, false);
    Valdor::Internal::pooledValues = Valdor::PooledValues;
    Valdor::Internal::busyPool = false;
    EXPECT_TRUE(busy.eigenvalues == usual.eigenvalues);
    EXPECT_TRUE(busy.eigenvectors == usual.eigenvectors);
}

// A small problem runs on one thread at any load: inside a SerialSection the thread's loops stay off the
// pool, while another thread, outside any such scope, still uses it.
TEST(ChunkPool, SerialSectionKeepsItsThreadOffThePool)
{
    Valdor::Internal::busyPool = true;
    {
        const Valdor::SerialSection serial;
        EXPECT_FALSE(Valdor::UsesBusyPool(Valdor::PooledValues));
        bool elsewhere = false;
        std::thread([&] { elsewhere = Valdor::UsesBusyPool(Valdor::PooledValues); }).join();
        EXPECT_TRUE(elsewhere);
    }
    EXPECT_TRUE(Valdor::UsesBusyPool(Valdor::PooledValues));
    Valdor::Internal::busyPool = false;
}
