// Computes the low end of the Laplace–Beltrami spectrum of a triangle mesh read from a mesh file.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Valdor/ProgramStart"
#include "Valdor/CmdLineParser"
#include "Valdor/SpectrumOptions"
#include "Valdor/Geometry"
#include "Valdor/MeshDiagnosis"
#include "Valdor/MeshFile"
#include "Valdor/EigenProblem"
#include "Valdor/ParameterChecks"
#include "Valdor/Spectrum"
#include "Valdor/Threads"
#include "Valdor/WallClock"

// Command-line program that reads a mesh, builds its matrices, solves for the requested eigenpairs
// and writes them if an output is named. main parses and checks the options before Run starts,
// because Run and ReadProblem take their input from the shared option objects rather than from
// arguments. One statistics object passes through reading, assembly and solving to carry the
// progress messages.
VALDOR_PROGRAM_START

using namespace SpectrumOptions;

// The matrices of the surface or volume mesh in the file, as the options ask for them.
static Valdor::EigenProblem ReadProblem(const Valdor::ProblemSettings& settings, SpectrumStatistics& progress)
{
    if (Valdor::IsVolumeMesh(In.value))
    {
        const Valdor::TetrahedralMesh mesh = Valdor::ReadVolumeMesh(In.value);
        progress.Report("read: %zu vertices, %zu tetrahedra", mesh.positions.size(), mesh.tetrahedra.size());
        return Valdor::VolumeProblem(mesh.positions, mesh.tetrahedra, settings);
    }
    const Valdor::TriangleMesh mesh = Valdor::ReadMesh(In.value, Triangulate.given);
    // The intrinsic Laplacian gets the coordinate check, the other kinds the geometry check;
    // either comes before the matrices are built.
    if (settings.laplacian == Valdor::LaplacianKind::Intrinsic)
        Valdor::CheckMeshCoordinates(mesh, In.value);
    else
        Valdor::CheckMeshGeometry(mesh, In.value, true);
    progress.Report("read: %zu vertices, %zu triangles", mesh.positions.size(), mesh.triangles.size());
    return Valdor::SurfaceProblem(mesh.positions, mesh.triangles, settings);
}

static void Run()
{
    SpectrumStatistics progress;
    // Progress goes to standard error, so it cannot mix with a spectrum written to standard
    // output.
    if (Verbose.given) progress.progress = stderr;
    progress.Report("threads: %s", Valdor::ThreadPlan().c_str());
    const Valdor::EigenProblem problem = ReadProblem(ProblemSettings(), progress);
    progress.Mark("assembly");
    if (problem.withoutBoundary) std::fputs(Valdor::NoBoundaryWarning, stderr);
    if (!problem.interior) Valdor::WarnOnlyConstants(Dimension.value, problem.components.count);

    Spectrum<double> spectrum;
    // The cast to unsigned relies on the option checks in main: a dimension of -1 would arrive
    // here as 4294967295.
    spectrum.set(problem, static_cast<unsigned int>(Dimension.value), static_cast<double>(Offset.value),
                 &progress);
    // Without an output the spectrum is still computed, which leaves a run useful for timing, then
    // dropped.
    if (!Out.given) return;
    spectrum.write(Out.value);
    progress.Report("written: %s", Out.value.c_str());
}

int main(int argc, char* argv[])
{
    Valdor::ConfigureThreadCount();
    return Valdor::RunReportingExceptions(
        [argc, argv]
        {
            Valdor::CmdLineParse(argc - 1, argv + 1, Options);
            if (!In.given)
            {
                // argv[0] is null when argc is 0, hence the empty name.
                ShowUsage(argc > 0 ? argv[0] : "");
                return 1;
            }
            CheckOptions(true);
            CheckOutput();
            Valdor::ReserveBlasBuffer();

            // When the spectrum file is standard output, the time line goes to standard error.
            std::FILE* timeStream = OutputIsStandardOutput() ? stderr : stdout;
            // The measured time spans all of Run: reading, assembly, solving and writing.
            Valdor::TimeB64 start;
            Valdor::FTime64(&start);
            Run();
            if (Verbose.given)
            {
                Valdor::TimeB64 end;
                Valdor::FTime64(&end);
                std::fprintf(timeStream, "Got spectrum: %.2f(s)\n",
                             Valdor::Seconds(end) - Valdor::Seconds(start));
            }
            return 0;
        });
}
