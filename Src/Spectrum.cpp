// Computes the low end of the Laplace–Beltrami spectrum of a triangle mesh read from a PLY file.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Valdor/AddressSpaceLimit"
#include "Valdor/AtomicFile"
#include "Valdor/CmdLineParser"
#include "Valdor/Geometry"
#include "Valdor/MeshDiagnosis"
#include "Valdor/MeshFile"
#include "Valdor/Spectrum"
#include "Valdor/Threads"
#include "Valdor/WallClock"

VALDOR_FIT_THREADS_TO_ADDRESS_SPACE

static Valdor::CmdLineParameter<std::string> In("in");
static Valdor::CmdLineParameter<int> Dimension("dim", 200);
static Valdor::CmdLineParameter<std::string> Out("out");
static Valdor::CmdLineReadable Verbose("verbose");
static Valdor::CmdLineReadable Lump("lump");
static Valdor::CmdLineParameter<float> Offset("off", 100.f);
static Valdor::CmdLineReadable Triangulate("triangulate");

static Valdor::CmdLineReadable* Options[] = {&In,   &Dimension, &Out,         &Verbose,
                                             &Lump, &Offset,    &Triangulate, nullptr};

static void ShowUsage(const char* programName)
{
    std::printf("Usage %s:\n", programName);
    std::printf("\t --%s <input mesh>\n", In.name.c_str());
    std::printf("\t[--%s <spectral dimension>=%d]\n", Dimension.name.c_str(), Dimension.value);
    std::printf("\t[--%s <output spectrum>]\n", Out.name.c_str());
    std::printf("\t[--%s <offset>=%f]\n", Offset.name.c_str(), static_cast<double>(Offset.value));
    std::printf("\t[--%s]\n", Lump.name.c_str());
    std::printf("\t[--%s]\n", Verbose.name.c_str());
    std::printf("\t[--%s]\n", Triangulate.name.c_str());
}

// Options that cannot give a meaningful spectrum are refused before the mesh is read.
static void CheckOptions()
{
    if (Dimension.value < 1)
        Valdor::Fail("[ERROR] Spectral dimension must be at least 1: %d\n", Dimension.value);
    if (!std::isfinite(Offset.value) || Offset.value <= 0.f)
        Valdor::Fail("[ERROR] Spectral offset must be a positive number: %g\n",
                     static_cast<double>(Offset.value));
    if (Offset.value > Valdor::LargestOffset)
        Valdor::Fail("[ERROR] Spectral offset is too large for an accurate result: %g (at most %g)\n",
                     static_cast<double>(Offset.value), Valdor::LargestOffset);
}

// The output is checked before any long computation: it must be writable, and it must not be the mesh.
static void CheckOutput()
{
    if (!Out.given) return;
    struct stat input, output;
    if (stat(In.value.c_str(), &input) == 0 && stat(Out.value.c_str(), &output) == 0 &&
        input.st_dev == output.st_dev && input.st_ino == output.st_ino)
        Valdor::Fail("[ERROR] The output would overwrite the input mesh: %s\n", Out.value.c_str());
    Valdor::CheckWritable(Out.value);
}

static void Run()
{
    SpectrumStatistics progress;
    if (Verbose.given) progress.progress = stderr;
    Valdor::TriangleMesh mesh = Valdor::ReadMesh(In.value, Triangulate.given);
    Valdor::CheckMeshGeometry(mesh, In.value);
    progress.Report("read: %zu vertices, %zu triangles", mesh.positions.size(), mesh.triangles.size());

    std::vector<Point<double, 3>> vertices(mesh.positions.size());
    for (size_t i = 0; i < vertices.size(); i++)
        vertices[i] = Point<double, 3>(mesh.positions[i][0], mesh.positions[i][1], mesh.positions[i][2]);
    std::vector<Point<float, 3>>().swap(mesh.positions);

    Spectrum<double> spectrum;
    spectrum.set(vertices, mesh.triangles, static_cast<unsigned int>(Dimension.value),
                 static_cast<double>(Offset.value), Lump.given, &progress);
    if (!Out.given) return;
    spectrum.write(Out.value);
    progress.Report("written: %s", Out.value.c_str());
}

int main(int argc, char* argv[])
{
    Valdor::ConfigureThreads(argc, argv);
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

            Valdor::TimeB64 start;
            Valdor::FTime64(&start);
            Run();
            if (Verbose.given)
            {
                Valdor::TimeB64 end;
                Valdor::FTime64(&end);
                std::printf("Got spectrum: %.2f(s)\n", Valdor::Seconds(end) - Valdor::Seconds(start));
            }
            return 0;
        });
}
