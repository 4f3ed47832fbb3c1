// Computes the low end of the Laplace–Beltrami spectrum of a triangle mesh over the ranks of an MPI run:
// rank 0 reads the mesh and assembles the matrices, every rank holds a block of their rows, SLEPc solves,
// the pairs are certified complete and accurate, and rank 0 writes the spectrum file.
#include <mpi.h>
#include <slepcsys.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Valdor/CmdLineParser"
#include "Valdor/SpectrumOptions"
#include "Valdor/Collective"
#include "Valdor/DistributedCertificate"
#include "Valdor/DistributedEigenSolve"
#include "Valdor/DistributedMatrix"
#include "Valdor/DistributedSpectrumFile"
#include "Valdor/Geometry"
#include "Valdor/MeshDiagnosis"
#include "Valdor/MeshFile"
#include "Valdor/UnitAreaMatrices"
#include "Valdor/WallClock"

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

// Rank 0: reads the mesh and assembles the unit-area matrices, with the program's checks.
static Valdor::UnitAreaMatrices AssembleMesh()
{
    Valdor::TriangleMesh mesh = Valdor::ReadMesh(In.value, Triangulate.given);
    Valdor::CheckMeshGeometry(mesh, In.value);
    std::vector<Point<double, 3>> vertices(mesh.positions.size());
    for (size_t i = 0; i < vertices.size(); i++)
        vertices[i] = Point<double, 3>(mesh.positions[i][0], mesh.positions[i][1], mesh.positions[i][2]);
    std::vector<Point<float, 3>>().swap(mesh.positions);
    const std::vector<SimplexIndex<2, int>>& triangles = mesh.triangles;

    Valdor::UnitAreaMatrices matrices = Valdor::AssembleUnitArea(vertices, triangles, Lump.given);
    const unsigned long long n = matrices.Size();
    if (2 * static_cast<unsigned long long>(Dimension.value) > n)
    {
        Valdor::Fail(
            "[ERROR] Spectral dimension %u is out of range: a mesh with %llu vertices allows 1 to %llu\n",
            static_cast<unsigned>(Dimension.value), n, n / 2);
    }
    return matrices;
}

static void Run(MPI_Comm comm)
{
    int rank = 0;
    MPI_Comm_rank(comm, &rank);

    Valdor::UnitAreaMatrices matrices;
    Valdor::Collectively(comm,
                         [&]
                         {
                             if (rank != 0) return;
                             CheckOptions();
                             CheckOutput();
                             matrices = AssembleMesh();
                         });
    unsigned long long counts[2] = {matrices.Size(), matrices.meshVertexCount};
    MPI_Bcast(counts, 2, MPI_UNSIGNED_LONG_LONG, 0, comm);
    const PetscInt rows = static_cast<PetscInt>(counts[0]);

    Valdor::OwnedMat S, M;
    Valdor::Collectively(comm,
                         [&]
                         {
                             S = Valdor::DistributeRows(comm, &matrices.S, rows);
                             M = Valdor::DistributeRows(comm, &matrices.M, rows);
                         });
    matrices.S = SparseMatrix<double, int>();
    matrices.M = SparseMatrix<double, int>();

    Valdor::DistributedPairs pairs;
    Valdor::Collectively(comm,
                         [&]
                         {
                             const size_t dimension = static_cast<size_t>(Dimension.value);
                             pairs = Valdor::SolveNearShift(S, M, static_cast<PetscInt>(dimension),
                                                            static_cast<PetscReal>(Offset.value));
                             Valdor::CompleteBelow(S, M, dimension, static_cast<PetscReal>(Offset.value),
                                                   pairs);
                             Valdor::CertifyAccuracy(S, M, pairs);
                         });

    if (!Out.given) return;
    Valdor::Collectively(comm,
                         [&]
                         {
                             Valdor::WriteDistributedSpectrum(comm, Out.value, pairs, matrices.vertexOf,
                                                              static_cast<std::uint32_t>(counts[1]));
                         });
}

int main(int argc, char* argv[])
{
    // PETSc reads no options from the command line, which belongs to the program.
    if (SlepcInitialize(nullptr, nullptr, nullptr, nullptr) != 0) return Valdor::ErrorExitStatus;
    // PETSc's errors come back as codes and become the program's one-line errors.
    Valdor::RecordPetscErrors();
    const MPI_Comm comm = PETSC_COMM_WORLD;
    int rank = 0;
    MPI_Comm_rank(comm, &rank);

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

            Valdor::TimeB64 start;
            Valdor::FTime64(&start);
            try
            {
                Run(comm);
            }
            catch (const Valdor::ErrorOnAnotherRank&)
            {
                return Valdor::ErrorExitStatus;
            }
            if (Verbose.given && rank == 0)
            {
                Valdor::TimeB64 end;
                Valdor::FTime64(&end);
                std::printf("Got spectrum: %.2f(s)\n", Valdor::Seconds(end) - Valdor::Seconds(start));
            }
            return 0;
        });
    std::fflush(stdout);
    SlepcFinalize();
    return status;
}
