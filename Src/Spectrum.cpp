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
#include "Valdor/ParameterChecks"
#include "Valdor/Spectrum"
#include "Valdor/Threads"
#include "Valdor/WallClock"

VALDOR_PROGRAM_START

using namespace SpectrumOptions;

static void Run()
{
    SpectrumStatistics progress;
    if (Verbose.given) progress.progress = stderr;
    Valdor::TriangleMesh mesh = Valdor::ReadMesh(In.value, Triangulate.given);
    Valdor::CheckMeshGeometry(mesh, In.value, true);
    Valdor::CheckDimensionForTriangles(Dimension.value, mesh.triangles, mesh.positions.size());
    progress.Report("read: %zu vertices, %zu triangles", mesh.positions.size(), mesh.triangles.size());

    Spectrum<double> spectrum;
    spectrum.set(mesh.positions, mesh.triangles, static_cast<unsigned int>(Dimension.value),
                 static_cast<double>(Offset.value), Lump.given, &progress);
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
                ShowUsage(argc > 0 ? argv[0] : "");
                return 1;
            }
            CheckOptions();
            CheckOutput();
            Valdor::ReserveBlasBuffer();

            // When the spectrum file is standard output, the time line goes to standard error.
            std::FILE* timeStream = OutputIsStandardOutput() ? stderr : stdout;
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
