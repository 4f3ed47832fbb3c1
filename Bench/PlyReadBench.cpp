// Reading speed of the PLY mesh reader on a binary little-endian mesh of about one million
// vertices and two million triangles, beside a plain fread of the same bytes (the floor).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/Ply"
#include "Valdor/PlyVertexData"

using Factory = VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>>;

static double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the file in order and discards the bytes, giving the time that reading alone takes,
// without any parsing.
static double PlainRead(const std::string& path)
{
    const auto start = std::chrono::steady_clock::now();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return 0.0;
    std::vector<char> buffer(std::size_t(1) << 20);
    // A full buffer means there may be more; the first short read ends the loop. A file that is an
    // exact multiple of 1 MiB costs one more read, which returns 0.
    while (std::fread(buffer.data(), 1, buffer.size(), file) == buffer.size())
    {
    }
    std::fclose(file);
    return Seconds(start);
}

// The vectors start empty in every call, so the time includes allocating their storage, but the
// clock stops before they are freed.
static double ReaderRead(const std::string& path, std::size_t& vertexCount, std::size_t& triangleCount)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<Factory::VertexType> vertices;
    std::vector<SimplexIndex<2, int>> triangles;
    int encoding;
    PLY::ReadTriangles(path, Factory(), vertices, triangles, &encoding);
    const double seconds = Seconds(start);
    vertexCount = vertices.size();
    triangleCount = triangles.size();
    return seconds;
}

int main()
{
    const std::string path = "/tmp/valdor-ply-bench.ply";
    const MeshMaker::Mesh mesh = MeshMaker::Torus(1000, 1000);
    MeshMaker::WritePly(path, mesh, MeshMaker::Encoding::BinaryLittleEndian);
    // The size comes from the position at the end of the file, in units of 10^6 bytes, and serves
    // both speeds below.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const double megabytes = static_cast<double>(std::ftell(file)) / 1e6;
    std::fclose(file);

    const int rounds = 5;
    double bestPlain = 1e30, bestReader = 1e30;
    std::size_t vertexCount = 0, triangleCount = 0;
    for (int round = 0; round < rounds; round++)
    {
        // The two reads alternate within each round, so that a slow spell of the machine tends to
        // touch both and not just one.
        bestPlain = std::min(bestPlain, PlainRead(path));
        bestReader = std::min(bestReader, ReaderRead(path, vertexCount, triangleCount));
    }
    std::printf("mesh: %zu vertices, %zu triangles, %.1f MB, binary little-endian (best of %d)\n",
                vertexCount, triangleCount, megabytes, rounds);
    std::printf("fread floor:        %.4f s  %8.1f MB/s\n", bestPlain, megabytes / bestPlain);
    std::printf("PLY::ReadTriangles: %.4f s  %8.1f MB/s\n", bestReader, megabytes / bestReader);
    // Only after the last round, since every round opens the file anew.
    std::remove(path.c_str());
    return 0;
}
