// Computes the low end of the Laplace–Beltrami spectrum of a triangle mesh read from a PLY file.
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Valdor/CmdLineParser"
#include "Valdor/Geometry"
#include "Valdor/Ply"
#include "Valdor/PlyVertexData"
#include "Valdor/Spectrum"
#include "Valdor/Threads"
#include "Valdor/WallClock"

static Valdor::CmdLineParameter<std::string> In("in");
static Valdor::CmdLineParameter<int> Dimension("dim", 200);
static Valdor::CmdLineParameter<std::string> Out("out");
static Valdor::CmdLineReadable Verbose("verbose");
static Valdor::CmdLineReadable Lump("lump");
static Valdor::CmdLineParameter<float> Offset("off", 100.f);

static Valdor::CmdLineReadable* Options[] = {&In, &Dimension, &Out, &Verbose, &Lump, &Offset, nullptr};

static void ShowUsage(const char* programName)
{
    std::printf("Usage %s:\n", programName);
    std::printf("\t --%s <input mesh>\n", In.name.c_str());
    std::printf("\t[--%s <spectral dimension>=%d]\n", Dimension.name.c_str(), Dimension.value);
    std::printf("\t[--%s <output spectrum>]\n", Out.name.c_str());
    std::printf("\t[--%s <offset>=%f]\n", Offset.name.c_str(), static_cast<double>(Offset.value));
    std::printf("\t[--%s]\n", Lump.name.c_str());
    std::printf("\t[--%s]\n", Verbose.name.c_str());
}

// Options that cannot give a meaningful spectrum are refused before the mesh is read.
static void CheckOptions()
{
    if (Dimension.value < 1)
    {
        Valdor::Fail("[ERROR] Spectral dimension must be at least 1: %d\n", Dimension.value);
    }
    if (!std::isfinite(Offset.value) || Offset.value <= 0.f)
    {
        Valdor::Fail("[ERROR] Spectral offset must be a positive number: %g\n",
                     static_cast<double>(Offset.value));
    }
}

static void Run()
{
    using Factory = VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>>;
    std::vector<Factory::VertexType> floatVertices;
    std::vector<SimplexIndex<2, int>> triangles;
    Factory factory;
    int encoding;

    PLY::ReadTriangles(In.value, factory, floatVertices, triangles, &encoding);

    std::vector<Point<double, 3>> vertices(floatVertices.size());
    for (size_t i = 0; i < floatVertices.size(); i++)
    {
        const Point<float, 3>& p = floatVertices[i].template get<0>();
        vertices[i] = Point<double, 3>(p[0], p[1], p[2]);
    }
    std::vector<Factory::VertexType>().swap(floatVertices);

    Spectrum<double> spectrum;
    spectrum.set(vertices, triangles, static_cast<unsigned int>(Dimension.value),
                 static_cast<double>(Offset.value), Lump.given);
    if (Out.given) spectrum.write(Out.value);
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
