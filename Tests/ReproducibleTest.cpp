// The same input on the same number of threads gives the same spectrum file, byte for byte, although
// the threads meet in a different order on every run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "MeshMaker.h"
#include "Process.h"

TEST(Reproducible, RepeatedRunsWriteTheSameBytes)
{
    // Large enough for the parallel assembly and the parallel solves over subtrees and separators.
    const std::string mesh = TemporaryPath(".ply");
    MeshMaker::WritePly(mesh, MeshMaker::Icosphere(6));
    const char* previous = std::getenv("OMP_NUM_THREADS");
    const std::string restore = previous ? previous : "";
    setenv("OMP_NUM_THREADS", "4", 1);
    std::string first;
    for (int run = 0; run < 5; run++)
    {
        const std::string out = TemporaryPath(".spectrum");
        const ProcessResult result = RunSpectrum({"--in", mesh, "--dim", "20", "--out", out});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string bytes = ReadWholeFile(out);
        ASSERT_EQ(bytes.size(), 20u + 8u * 20u * (40962u + 1u));
        if (run == 0)
            first = bytes;
        else
            EXPECT_TRUE(bytes == first) << "run " << run << " differs from the first";
    }
    if (previous)
        setenv("OMP_NUM_THREADS", restore.c_str(), 1);
    else
        unsetenv("OMP_NUM_THREADS");
}
