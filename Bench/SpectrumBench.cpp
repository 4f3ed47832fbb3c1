// One whole run on a mesh, timed stage by stage: prints a JSON object with the seconds of every stage,
// the operator counts and the peak resident memory.
//
//   SpectrumBench <mesh.ply> <dim> [lump]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Valdor/Ply"
#include "Valdor/PlyVertexData"
#include "Valdor/Spectrum"
#include "Valdor/ProgramStart"
#include "Valdor/Threads"

// Reads a triangle mesh, computes its spectrum, writes the result to a temporary file and prints
// one JSON object to standard output. Reading and writing are timed here, while the stages in
// between come from the statistics object that the computation receives by pointer. The total runs
// from just after the argument check to the removal of the temporary file, so it also covers the
// conversion of the vertices.
VALDOR_PROGRAM_START

int main(int argc, char* argv[])
{
    Valdor::ConfigureThreadCount();
    if (argc < 3)
    {
        std::fprintf(stderr, "Usage %s <mesh.ply> <dim> [lump]\n", argv[0]);
        return 1;
    }
    const std::string path = argv[1];
    const unsigned int dimension = static_cast<unsigned int>(std::atoi(argv[2]));
    // Only the exact word "lump" switches this on; any other third argument is ignored.
    const bool lump = argc > 3 && std::string(argv[3]) == "lump";
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [](std::chrono::steady_clock::time_point from)
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count(); };

    using Factory = VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>>;
    std::vector<Factory::VertexType> floatVertices;
    std::vector<SimplexIndex<2, int>> triangles;
    int encoding;
    PLY::ReadTriangles(path, Factory(), floatVertices, triangles, &encoding);
    std::vector<Point<double, 3>> vertices(floatVertices.size());
    for (size_t i = 0; i < vertices.size(); i++)
    {
        const Point<float, 3>& p = floatVertices[i].get<0>();
        vertices[i] = Point<double, 3>(p[0], p[1], p[2]);
    }
    // Swapping with an empty temporary releases the storage, which clear() would keep. The
    // single-precision copy thus takes no memory during the computation.
    std::vector<Factory::VertexType>().swap(floatVertices);
    const double read = seconds(start);

    Spectrum<double> spectrum;
    SpectrumStatistics statistics;
    spectrum.set(vertices, triangles, dimension, 100.0, lump, &statistics);

    const auto writeStart = std::chrono::steady_clock::now();
    // The process id keeps runs going on at the same time from writing to the same file.
    const std::string out = "/tmp/valdor-bench-" + std::to_string(getpid()) + ".spectrum";
    spectrum.write(out);
    std::remove(out.c_str());
    const double write = seconds(writeStart), total = seconds(start);

    rusage usage;
    // The peak covers the whole process so far, reading included. Linux gives ru_maxrss in
    // kilobytes, so 204800 prints as 200.0.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"mesh\": \"%s\", \"vertices\": %zu, \"triangles\": %zu, \"dim\": %u, \"lump\": %s, "
                "\"stages\": {\"read\": %.4f",
                path.c_str(), vertices.size(), triangles.size(), dimension, lump ? "true" : "false", read);
    // Each entry brings its own leading comma, which is why "read" is printed first and "write"
    // closes the inner object.
    for (const auto& stage : statistics.stages)
        std::printf(", \"%s\": %.4f", stage.first.c_str(), stage.second);
    std::printf(
        ", \"write\": %.4f}, \"total\": %.4f, \"factor_solves\": %llu, \"factor_solve_seconds\": %.4f, "
        "\"mass_products\": %llu, \"mass_product_seconds\": %.4f, \"restarts\": %lld, \"peak_rss_mb\": "
        "%.1f}\n",
        write, total, statistics.factorSolves, statistics.factorSolveSeconds, statistics.massProducts,
        statistics.massProductSeconds, statistics.restarts, usage.ru_maxrss / 1024.0);
    return 0;
}
