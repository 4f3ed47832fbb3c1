// Computes the low end of the Laplace–Beltrami spectrum of a triangle mesh over the ranks of an MPI run:
// rank 0 reads the mesh and solves the small components densely, every rank assembles its block of the
// rows of the large ones from the triangles that touch them, the program's block Lanczos iteration solves
// with MUMPS over all ranks, the pairs are certified complete and accurate, and rank 0 writes the
// spectrum file.
#include <malloc.h>
#include <mpi.h>
#include <omp.h>
#include <signal.h>
#include <unistd.h>
#include <petscsys.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Valdor/CmdLineParser"
#include "Valdor/SpectrumOptions"
#include "Valdor/Collective"
#include "Valdor/DistributedSpectrum"
#include "Valdor/DistributedAssembly"
#include "Valdor/DistributedSpectrumFile"
#include "Valdor/MeshParts"
#include "Valdor/Geometry"
#include "Valdor/MeshDiagnosis"
#include "Valdor/MeshFile"
#include "Valdor/ParameterChecks"
#include "Valdor/SpectrumStatistics"
#include "Valdor/WallClock"

// OpenBLAS's thread count, set at run time (its environment variables are read when it loads).
extern "C" void openblas_set_num_threads(int);

using namespace SpectrumOptions;

// The options as rank 0 parsed them, so that warnings about the command line are written once.
static void BroadcastOptions(MPI_Comm comm)
{
    auto text = [comm](std::string& value)
    {
        int length = static_cast<int>(value.size());
        MPI_Bcast(&length, 1, MPI_INT, 0, comm);
        value.resize(static_cast<size_t>(length));
        MPI_Bcast(value.data(), length, MPI_CHAR, 0, comm);
    };
    auto flag = [comm](bool& value)
    {
        int given = value;
        MPI_Bcast(&given, 1, MPI_INT, 0, comm);
        value = given != 0;
    };
    text(In.value);
    text(Out.value);
    for (Valdor::CmdLineReadable* option : Options)
        if (option) flag(option->given);
    MPI_Bcast(&Dimension.value, 1, MPI_INT, 0, comm);
    MPI_Bcast(&Offset.value, 1, MPI_FLOAT, 0, comm);
}

// Rank 0: reads the mesh, with the program's checks, and lays out its rows and components.
static Valdor::MeshLayout ReadLayout(SpectrumStatistics& progress)
{
    Valdor::TriangleMesh mesh = Valdor::ReadMesh(In.value, Triangulate.given);
    Valdor::CheckMeshGeometry(mesh, In.value, true);
    progress.Report("read: %zu vertices, %zu triangles", mesh.positions.size(), mesh.triangles.size());
    Valdor::MeshLayout layout = Valdor::LayOut(mesh);
    Valdor::CheckDimensionForMesh(Dimension.value, layout.Size());
    return layout;
}

// Rank 0's values, on every rank.
static void BroadcastValues(MPI_Comm comm, std::vector<double>& values)
{
    unsigned long long count = values.size();
    MPI_Bcast(&count, 1, MPI_UNSIGNED_LONG_LONG, 0, comm);
    values.resize(static_cast<size_t>(count));
    MPI_Bcast(values.data(), static_cast<int>(count), MPI_DOUBLE, 0, comm);
}

static void Run(MPI_Comm comm, SpectrumStatistics& progress)
{
    int rank = 0, ranks = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &ranks);

    std::optional<Valdor::MeshLayout> layout;
    Valdor::Collectively(comm,
                         [&]
                         {
                             if (rank != 0) return;
                             CheckOptions();
                             CheckOutput();
                             layout.emplace(ReadLayout(progress));
                         });
    Valdor::AssembledPart assembled =
        Valdor::AssembleOverRanks(comm, layout ? &*layout : nullptr, Lump.given);
    std::optional<Valdor::MeshParts>& parts = assembled.parts;
    if (layout)
    {
        progress.Report("assembled: %zu vertices in use, %d component%s", layout->Size(),
                        layout->componentCount, layout->componentCount == 1 ? "" : "s");
        Valdor::WarnOnlyConstants(Dimension.value, layout->componentCount);
        progress.Report("split: %zu small components solved densely, %d large ones over %d rank%s",
                        parts->dense.size(), parts->largeCount, ranks, ranks == 1 ? "" : "s");
    }
    unsigned long long counts[3] = {layout ? layout->meshVertexCount : 0, parts ? parts->dense.size() : 0,
                                    parts ? static_cast<unsigned long long>(parts->largeCount) : 0};
    MPI_Bcast(counts, 3, MPI_UNSIGNED_LONG_LONG, 0, comm);
    std::vector<double> denseValues = parts ? parts->denseValues : std::vector<double>();
    BroadcastValues(comm, denseValues);

    std::optional<Valdor::DistributedPart> part;
    Valdor::Collectively(comm,
                         [&] {
                             part.emplace(assembled, static_cast<int>(counts[2]),
                                          static_cast<PetscReal>(Offset.value), &progress);
                         });

    Valdor::DistributedSpectrum spectrum;
    Valdor::Collectively(comm,
                         [&]
                         {
                             spectrum =
                                 Valdor::CertifiedEigenpairs(denseValues, static_cast<size_t>(counts[1]),
                                                             *part, static_cast<size_t>(Dimension.value),
                                                             Valdor::DistributedCompletionRounds, &progress);
                             progress.Report("certified: the %d smallest eigenpairs", Dimension.value);
                         });

    if (!Out.given) return;
    static const std::vector<int> none;
    Valdor::Collectively(comm,
                         [&]
                         {
                             Valdor::WriteDistributedSpectrum(
                                 comm, Out.value, spectrum, parts ? &*parts : nullptr,
                                 layout ? layout->vertexOf : none, static_cast<std::uint32_t>(counts[0]));
                         });
    progress.Report("written: %s", Out.value.c_str());
}

// SIGINT and SIGTERM end a rank with the program's error status, so that a job stopped by its scheduler
// reports an error, never success or the usage-text status. No file is left: the spectrum file is
// written unnamed until it is complete. Once a rank has finished its work (the file is complete), a signal is
// let pass: the rank ends by itself at once, through MPI's finalisation, which an exit from here would skip
// (mpirun counts that a failure).
static int SignalRank = -1;
static volatile sig_atomic_t Finished = 0;

extern "C" void EndOnSignal(int)
{
    static const char text[] = "[ERROR] Interrupted: no spectrum file was written\n";
    if (Finished) return;
    if (SignalRank == 0) (void)!write(STDERR_FILENO, text, sizeof text - 1);
    _exit(Valdor::ErrorExitStatus);
}

static void EndOnSignals()
{
    struct sigaction action = {};
    action.sa_handler = EndOnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// One thread per rank unless the user asks for more: the ranks already fill the cores, and BLAS or
// OpenMP threads on top of them compete for the same ones.
static void OneThreadPerRank()
{
    if (std::getenv("OMP_NUM_THREADS") || std::getenv("OPENBLAS_NUM_THREADS")) return;
    setenv("OMP_NUM_THREADS", "1", 0);
    setenv("OPENBLAS_NUM_THREADS", "1", 0);
    omp_set_num_threads(1);
    openblas_set_num_threads(1);
}

// SuperLU_DIST, which comes with PETSc's libraries, turns off glibc's mmap for large blocks and the trimming
// of the heap when it loads (mallopt, for the whole process). Freed memory then never went back to the
// system, and the holes that large blocks left in the one heap stayed in the rank's resident set. Blocks
// from 1 MB are mapped on their own again and given back when freed: 164k vertices on 8 ranks peaked at
// 200 MB on rank 0 and 147–167 MB on the others instead of 211 and 157–174 MB. From 32 MB (glibc's own
// largest sliding threshold) the largest rank peaked 30 MB higher at 655k vertices on 8 ranks; mapping the
// blocks of each step afresh costs 0.3 s of system time in 36 s on one rank at 164k.
static void LargeBlocksMapped()
{
#ifdef __GLIBC__
    constexpr int Large = 1 << 20;
    mallopt(M_MMAP_MAX, 1 << 16);
    mallopt(M_MMAP_THRESHOLD, Large);
    mallopt(M_TRIM_THRESHOLD, Large);
#endif
}

int main(int argc, char* argv[])
{
    LargeBlocksMapped();
    OneThreadPerRank();
    // PETSc reads no options from the command line, which belongs to the program; it gets one of its
    // own, which keeps PETSc's signal handlers out (it would put the default ones back from time to time,
    // and a signal would then end a rank without the program's status).
    char name[] = "SpectrumMPI", noHandlers[] = "-no_signal_handler";
    char* petscArguments[] = {name, noHandlers, nullptr};
    int petscArgumentCount = 2;
    char** petscArgumentList = petscArguments;
    if (PetscInitialize(&petscArgumentCount, &petscArgumentList, nullptr, nullptr) != 0)
        return Valdor::ErrorExitStatus;
    // PETSc's errors come back as codes and become the program's one-line errors.
    Valdor::RecordPetscErrors();
    const MPI_Comm comm = PETSC_COMM_WORLD;
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    SignalRank = rank;
    EndOnSignals();

    const int status = Valdor::RunReportingExceptions(
        [&]
        {
            if (rank == 0) Valdor::CmdLineParse(argc - 1, argv + 1, Options);
            BroadcastOptions(comm);
            if (!In.given)
            {
                if (rank == 0) ShowUsage(argc > 0 ? argv[0] : "");
                return 1;
            }

            SpectrumStatistics progress;
            if (Verbose.given && rank == 0) progress.progress = stderr;
            // When the spectrum file is standard output, the time line goes to standard error.
            std::FILE* timeStream = OutputIsStandardOutput() ? stderr : stdout;
            Valdor::TimeB64 start;
            Valdor::FTime64(&start);
            try
            {
                Run(comm, progress);
            }
            catch (const Valdor::ErrorOnAnotherRank&)
            {
                return Valdor::ErrorExitStatus;
            }
            if (Verbose.given && rank == 0)
            {
                Valdor::TimeB64 end;
                Valdor::FTime64(&end);
                std::fprintf(timeStream, "Got spectrum: %.2f(s)\n",
                             Valdor::Seconds(end) - Valdor::Seconds(start));
            }
            return 0;
        });
    if (status == 0) Finished = 1;
    std::fflush(stdout);
    PetscFinalize();
    // Again, in case the finalisation of PETSc or MPI changed them.
    EndOnSignals();
    return status;
}
