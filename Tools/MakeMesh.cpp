// Writes a generated triangle mesh as a PLY file, for examples, tests and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "MeshMaker.h"

// Returns 1 so that main can return the call itself; a failed write exits with 2, which lets a
// script tell the two apart.
static int Usage(const char* program)
{
    std::fprintf(stderr,
                 "Usage %s <shape> <output.ply> [ascii|binary_little_endian|binary_big_endian]\n"
                 "  shapes: icosphere:<level>   the icosahedron refined <level> times, on the unit sphere\n"
                 "          grid:<cells>        the unit square cut into <cells>x<cells> squares\n"
                 "          torus:<u>x<v>       a torus sampled u times around and v times across\n"
                 "          bumps:<u>x<v>       a torus sampled unevenly, with bumps\n"
                 "          spheres:<n>x<level> n disjoint copies of icosphere:<level>\n"
                 "          pieces:<n>          n disjoint spheres of various sizes and resolutions\n",
                 program);
    return 1;
}

// A positive integer, or -1 when the text is not one.
static int PositiveInteger(const std::string& text)
{
    // Six digits at most keep the value within 999999, so atoi cannot overflow. Signs, spaces and
    // decimal points are refused because only digits pass.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int value = std::atoi(text.c_str());
    // Zero also gives -1, so callers that accept 0 must test for it themselves.
    return value > 0 ? value : -1;
}

int main(int argc, char* argv[])
{
    if (argc < 3 || argc > 4) return Usage(argv[0]);
    const std::string shape = argv[1], path = argv[2], format = argc == 4 ? argv[3] : "binary_little_endian";
    MeshMaker::Encoding encoding;
    if (format == "ascii")
        encoding = MeshMaker::Encoding::Ascii;
    else if (format == "binary_little_endian")
        encoding = MeshMaker::Encoding::BinaryLittleEndian;
    else if (format == "binary_big_endian")
        encoding = MeshMaker::Encoding::BinaryBigEndian;
    else
        return Usage(argv[0]);

    const size_t colon = shape.find(':');
    // Without a colon the kind is the whole text and the size is empty, which no branch below
    // accepts, so a bare "grid" ends in the usage text.
    const std::string kind = shape.substr(0, colon),
                      size = colon == std::string::npos ? "" : shape.substr(colon + 1);
    MeshMaker::Mesh mesh;
    // Level 0 is the plain icosahedron. It is compared as text because PositiveInteger turns it
    // into -1.
    if (kind == "icosphere" && (size == "0" || (PositiveInteger(size) > 0 && PositiveInteger(size) <= 10)))
        mesh = MeshMaker::Icosphere(std::atoi(size.c_str()));
    else if (kind == "grid" && PositiveInteger(size) > 0 && PositiveInteger(size) <= 20000)
        mesh = MeshMaker::SquareGrid(PositiveInteger(size));
    else if ((kind == "torus" || kind == "bumps") && size.find('x') != std::string::npos)
    {
        // The split is at the first x, so "30x20x5" leaves "20x5" for v, which is not a number and
        // becomes -1. The lower bound of 3 then catches it together with sizes that are too small.
        const int u = PositiveInteger(size.substr(0, size.find('x'))),
                  v = PositiveInteger(size.substr(size.find('x') + 1));
        if (u < 3 || v < 3 || u > 20000 || v > 20000) return Usage(argv[0]);
        mesh = kind == "torus" ? MeshMaker::Torus(u, v) : MeshMaker::BumpyTorus(u, v);
    }
    else if (kind == "spheres" && size.find('x') != std::string::npos)
    {
        const int n = PositiveInteger(size.substr(0, size.find('x'))),
                  level = PositiveInteger(size.substr(size.find('x') + 1));
        // The lower bounds also catch the -1 of a malformed number. Level 0 is refused here,
        // unlike for a single icosphere.
        if (n < 1 || n > 1000 || level < 1 || level > 6) return Usage(argv[0]);
        mesh = MeshMaker::Spheres(n, level);
    }
    else if (kind == "pieces" && PositiveInteger(size) > 0 && PositiveInteger(size) <= 1000)
        mesh = MeshMaker::Pieces(PositiveInteger(size));
    else
        return Usage(argv[0]);

    try
    {
        // The summary below is printed only when this returns normally, so its presence on
        // standard output means that no write error was reported.
        MeshMaker::WritePly(path, mesh, encoding);
    }
    catch (const std::exception& exception)
    {
        std::fprintf(stderr, "[ERROR] %s\n", exception.what());
        return 2;
    }
    std::printf("%s: %zu vertices, %zu triangles\n", path.c_str(), mesh.vertices.size(),
                mesh.triangles.size());
    return 0;
}
