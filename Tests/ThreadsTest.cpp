// The cores a process may use: its affinity mask, the CPU quotas of cgroups and the other work running;
// the sections of one-thread BLAS that threads open at once, and errors carried out of parallel loops.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "Valdor/LoopErrors"
#include "Valdor/Messages"
#include "Valdor/SerialSection"
#include "Valdor/Threads"

TEST(Threads, AvailableCoresFollowTheAffinityMask)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    int first = 0;
    while (!CPU_ISSET(first, &original)) first++;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int restricted = Valdor::AvailableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(restricted, 1);
    EXPECT_GE(Valdor::AvailableCores(), 1);
    EXPECT_LE(Valdor::AvailableCores(), CPU_COUNT(&original));
}

TEST(Threads, CgroupQuotasRoundUpToWholeCores)
{
    struct Case
    {
        std::string file, text;
        int cores;
    };
    const Case cases[] = {
        {"cpu.max", "150000 100000\n", 2},
        {"cpu.max", "400000 100000\n", 4},
        {"cpu.max", "max 100000\n", 0},
        {"cpu.max", "50000 100000\n", 1},
        {"cpu.cfs_quota_us", "-1\n", 0},
        {"cpu.cfs_quota_us", "250000\n", 3},
        {"", "", 0},
    };
    for (const Case& c : cases)
    {
        const std::string directory = TemporaryPath("-cgroup");
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        if (!c.file.empty()) std::ofstream(directory + "/" + c.file) << c.text;
        if (c.file == "cpu.cfs_quota_us") std::ofstream(directory + "/cpu.cfs_period_us") << "100000\n";
        EXPECT_EQ(Valdor::Internal::CgroupQuota(directory), c.cores) << c.file << ": " << c.text;
        for (const char* name : {"/cpu.max", "/cpu.cfs_quota_us", "/cpu.cfs_period_us"})
            unlink((directory + name).c_str());
        rmdir(directory.c_str());
    }
}

// Busy processes on the machine take cores from the count, except for a process that was given cores
// of its own by its affinity mask.
TEST(Threads, RunningTasksTakeCoresFromTheCount)
{
    std::vector<pid_t> busy;
    for (int k = 0; k < 2; k++)
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const time_t end = time(nullptr) + 20;
            while (time(nullptr) < end) continue;
            _exit(0);
        }
        busy.push_back(child);
    }
    usleep(100000);
    const int others = Valdor::OtherRunningTasks(), free = Valdor::FreeCores();
    cpu_set_t original, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    CPU_ZERO(&one);
    int first = 0;
    while (!CPU_ISSET(first, &original)) first++;
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int othersWhenPinned = Valdor::OtherRunningTasks();
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    for (pid_t child : busy)
    {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (CPU_COUNT(&original) < sysconf(_SC_NPROCESSORS_ONLN))
    {
        GTEST_SKIP() << "the test runs pinned";
    }
    EXPECT_GE(others, 2);
    EXPECT_LE(free, std::max(1, Valdor::AvailableCores() - 2));
    if (sysconf(_SC_NPROCESSORS_ONLN) > 1)
    {
        EXPECT_EQ(othersWhenPinned, 0);
    }
}

// Two threads' sections overlap (A opens, B opens, A closes, B closes): OpenBLAS stays on one thread until
// the last one closes and then has its count again, and each thread gets its own OpenMP count back.
TEST(SerialSection, OverlappingSectionsOnTwoThreadsRestoreTheCountsAsTheyWere)
{
    const int threads = omp_get_max_threads(), blasThreads = openblas_get_num_threads();
    omp_set_num_threads(3);
    openblas_set_num_threads(3);
    omp_set_num_threads(3);
    std::optional<Valdor::SerialSection> first(std::in_place);
    EXPECT_EQ(openblas_get_num_threads(), 1);
    EXPECT_EQ(omp_get_max_threads(), 1);
    std::promise<void> secondOpen, firstClosed;
    int secondInside = 0, secondAfterFirst = 0, secondOwn = 0;
    std::thread second(
        [&]
        {
            omp_set_num_threads(5);
            {
                const Valdor::SerialSection section;
                secondInside = omp_get_max_threads();
                secondOpen.set_value();
                firstClosed.get_future().wait();
                secondAfterFirst = openblas_get_num_threads();
            }
            secondOwn = omp_get_max_threads();
        });
    secondOpen.get_future().wait();
    first.reset();
    EXPECT_EQ(omp_get_max_threads(), 3);
    firstClosed.set_value();
    second.join();
    EXPECT_EQ(secondInside, 1);
    EXPECT_EQ(secondAfterFirst, 1);
    EXPECT_EQ(secondOwn, 5);
    EXPECT_EQ(openblas_get_num_threads(), 3);
    EXPECT_EQ(omp_get_max_threads(), 3);
    openblas_set_num_threads(blasThreads);
    omp_set_num_threads(threads);
}

// An error raised in an iteration of a team of threads, or a failed allocation, leaves the loop as the
// exception it was, on the thread that ran the loop; a loop without one rethrows nothing.
TEST(LoopErrors, ErrorsOfAParallelLoopReachTheCaller)
{
    for (int failing : {-1, 0, 517, 999})
    {
        Valdor::LoopErrors errors, allocation;
        std::vector<int> ran(1000, 0);
#pragma omp parallel for num_threads(4) schedule(dynamic, 7)
        for (int i = 0; i < 1000; i++)
        {
            errors.Run(
                [&]
                {
                    ran[i] = 1;
                    if (i == failing) Valdor::Fail("[ERROR] iteration %d\n", i);
                });
            allocation.Run(
                [&]
                {
                    if (i == failing) throw std::bad_alloc();
                });
        }
        if (failing < 0)
        {
            EXPECT_NO_THROW(errors.Rethrow());
            EXPECT_EQ(ran, std::vector<int>(1000, 1));
            continue;
        }
        try
        {
            errors.Rethrow();
            ADD_FAILURE() << "no error from iteration " << failing;
        }
        catch (const Valdor::Error& error)
        {
            EXPECT_STREQ(error.what(), ("[ERROR] iteration " + std::to_string(failing) + "\n").c_str());
        }
        EXPECT_THROW(allocation.Rethrow(), std::bad_alloc);
    }
}
