// Generated test meshes (icosphere, flat square grid, torus, several spheres, a bumpy torus) and a PLY
// writer for them.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Valdor/Geometry"

namespace MeshMaker
{
/// Vertex positions and consistently oriented triangles (counter-clockwise seen from outside).
struct Mesh
{
    std::vector<Point<double, 3>> vertices;
    std::vector<SimplexIndex<2, int>> triangles;
};

inline SimplexIndex<2, int> Triangle(int a, int b, int c)
{
    SimplexIndex<2, int> t;
    t[0] = a, t[1] = b, t[2] = c;
    return t;
}

/// The triangles of a u × v grid of vertices (vertex i·v + j) closed around both ways, two a cell.
inline void AddTorusTriangles(Mesh& mesh, int u, int v)
{
    auto index = [u, v](int i, int j) { return ((i + u) % u) * v + (j + v) % v; };
    for (int i = 0; i < u; i++)
        for (int j = 0; j < v; j++)
        {
            mesh.triangles.push_back(Triangle(index(i, j), index(i + 1, j), index(i + 1, j + 1)));
            mesh.triangles.push_back(Triangle(index(i, j), index(i + 1, j + 1), index(i, j + 1)));
        }
}

/// Vertex positions and tetrahedra of a volume.
struct Volume
{
    std::vector<Point<double, 3>> vertices;
    std::vector<SimplexIndex<3, int>> tetrahedra;
};

/// The unit cube as n³ cells of six tetrahedra each, vertex (k·(n+1) + j)·(n+1) + i at (i, j, k)/n.
inline Volume Cube(int n)
{
    Volume volume;
    for (int k = 0; k <= n; k++)
        for (int j = 0; j <= n; j++)
            for (int i = 0; i <= n; i++)
                volume.vertices.push_back(Point<double, 3>(double(i) / n, double(j) / n, double(k) / n));
    auto at = [n](const int(&c)[3]) { return (c[2] * (n + 1) + c[1]) * (n + 1) + c[0]; };
    // The six paths from corner 000 to 111 along the cell's edges, one tetrahedron each.
    const int paths[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int k = 0; k < n; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++)
                for (const auto& path : paths)
                {
                    int c[3] = {i, j, k};
                    SimplexIndex<3, int> t;
                    t[0] = at(c);
                    for (unsigned s = 0; s < 3; s++)
                    {
                        c[path[s]]++;
                        t[s + 1] = at(c);
                    }
                    volume.tetrahedra.push_back(t);
                }
    return volume;
}

/// The icosahedron refined `level` times, every vertex on the unit sphere:
/// 10·4^level + 2 vertices and 20·4^level triangles.
inline Mesh Icosphere(int level)
{
    const double g = (1.0 + std::sqrt(5.0)) / 2.0;
    Mesh mesh;
    const double base[12][3] = {{-1, g, 0},  {1, g, 0},  {-1, -g, 0}, {1, -g, 0}, {0, -1, g},  {0, 1, g},
                                {0, -1, -g}, {0, 1, -g}, {g, 0, -1},  {g, 0, 1},  {-g, 0, -1}, {-g, 0, 1}};
    const int faces[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                              {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                              {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                              {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    auto project = [](Point<double, 3> p) { return p / std::sqrt(Dot(p, p)); };
    for (const auto& v : base) mesh.vertices.push_back(project(Point<double, 3>(v[0], v[1], v[2])));
    for (const auto& f : faces) mesh.triangles.push_back(Triangle(f[0], f[1], f[2]));

    for (int l = 0; l < level; l++)
    {
        std::map<std::pair<int, int>, int> midpoints;
        auto midpoint = [&](int a, int b)
        {
            const std::pair<int, int> key(std::min(a, b), std::max(a, b));
            auto found = midpoints.find(key);
            if (found != midpoints.end()) return found->second;
            mesh.vertices.push_back(project(mesh.vertices[a] + mesh.vertices[b]));
            const int index = static_cast<int>(mesh.vertices.size()) - 1;
            midpoints[key] = index;
            return index;
        };
        std::vector<SimplexIndex<2, int>> refined;
        refined.reserve(mesh.triangles.size() * 4);
        for (const SimplexIndex<2, int>& t : mesh.triangles)
        {
            const int ab = midpoint(t[0], t[1]), bc = midpoint(t[1], t[2]), ca = midpoint(t[2], t[0]);
            refined.push_back(Triangle(t[0], ab, ca));
            refined.push_back(Triangle(t[1], bc, ab));
            refined.push_back(Triangle(t[2], ca, bc));
            refined.push_back(Triangle(ab, bc, ca));
        }
        mesh.triangles.swap(refined);
    }
    return mesh;
}

/// The unit square in the plane z = 0 cut into cells×cells squares, each split into two triangles:
/// (cells+1)² vertices, row by row.
inline Mesh SquareGrid(int cells)
{
    Mesh mesh;
    for (int j = 0; j <= cells; j++)
        for (int i = 0; i <= cells; i++)
            mesh.vertices.push_back(Point<double, 3>(double(i) / cells, double(j) / cells, 0.0));
    auto index = [cells](int i, int j) { return j * (cells + 1) + i; };
    for (int j = 0; j < cells; j++)
        for (int i = 0; i < cells; i++)
        {
            mesh.triangles.push_back(Triangle(index(i, j), index(i + 1, j), index(i + 1, j + 1)));
            mesh.triangles.push_back(Triangle(index(i, j), index(i + 1, j + 1), index(i, j + 1)));
        }
    return mesh;
}

/// A torus with tube radius r around a circle of radius R, sampled u×v times.
inline Mesh Torus(int u, int v, double R = 1.0, double r = 0.4)
{
    Mesh mesh;
    const double pi = std::acos(-1.0);
    for (int i = 0; i < u; i++)
        for (int j = 0; j < v; j++)
        {
            const double a = 2 * pi * i / u, b = 2 * pi * j / v;
            mesh.vertices.push_back(Point<double, 3>((R + r * std::cos(b)) * std::cos(a),
                                                     (R + r * std::cos(b)) * std::sin(a), r * std::sin(b)));
        }
    AddTorusTriangles(mesh, u, v);
    return mesh;
}

/// `count` disjoint copies of the icosphere of `level`, side by side along x: every eigenvalue of one
/// copy is an eigenvalue of the whole `count` times.
inline Mesh Spheres(int count, int level)
{
    const Mesh sphere = Icosphere(level);
    Mesh mesh;
    for (int c = 0; c < count; c++)
    {
        const int first = static_cast<int>(mesh.vertices.size());
        for (const Point<double, 3>& p : sphere.vertices)
            mesh.vertices.push_back(p + Point<double, 3>(3.0 * c, 0, 0));
        for (const SimplexIndex<2, int>& t : sphere.triangles)
            mesh.triangles.push_back(Triangle(t[0] + first, t[1] + first, t[2] + first));
    }
    return mesh;
}

/// `count` disjoint spheres of various sizes and resolutions (icosphere levels 0 to 3 in turn, radii
/// growing by 10 % from one to the next), the small ones of 12 and 42 vertices, the others of 162 and 642.
inline Mesh Pieces(int count)
{
    Mesh mesh;
    for (int c = 0; c < count; c++)
    {
        const Mesh sphere = Icosphere(c % 4);
        const double radius = 0.5 + 0.05 * c;
        const int first = static_cast<int>(mesh.vertices.size());
        for (const Point<double, 3>& p : sphere.vertices)
            mesh.vertices.push_back(p * radius + Point<double, 3>(4.0 * c, 0, 0));
        for (const SimplexIndex<2, int>& t : sphere.triangles)
            mesh.triangles.push_back(Triangle(t[0] + first, t[1] + first, t[2] + first));
    }
    return mesh;
}

/// A torus sampled u×v times unevenly (the samples crowd on one side of each circle, triangle sizes
/// varying by a factor of about 10), its surface raised and lowered by smooth bumps: no symmetry, so
/// its eigenvalues are simple, and the triangles are far from uniform.
inline Mesh BumpyTorus(int u, int v)
{
    Mesh mesh;
    const double pi = std::acos(-1.0);
    auto warp = [pi](double t) { return 2 * pi * t + 0.8 * std::sin(2 * pi * t); };
    for (int i = 0; i < u; i++)
        for (int j = 0; j < v; j++)
        {
            const double a = warp(double(i) / u), b = warp(double(j) / v);
            const double r =
                0.4 * (1 + 0.15 * std::sin(5 * a) * std::cos(3 * b) + 0.05 * std::sin(11 * a + 2 * b));
            mesh.vertices.push_back(Point<double, 3>((1 + r * std::cos(b)) * std::cos(a),
                                                     (1 + r * std::cos(b)) * std::sin(a), r * std::sin(b)));
        }
    AddTorusTriangles(mesh, u, v);
    return mesh;
}

/// PLY encodings, numbered as in a PLY header's format line.
enum class Encoding
{
    Ascii = 1,
    BinaryBigEndian = 2,
    BinaryLittleEndian = 3
};

namespace Internal
{
template<typename T> void WriteBinary(std::FILE* file, T value, Encoding encoding)
{
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    if (encoding == Encoding::BinaryBigEndian)
        for (size_t k = 0; k < sizeof(T) / 2; k++) std::swap(bytes[k], bytes[sizeof(T) - 1 - k]);
    std::fwrite(bytes, 1, sizeof(T), file);
}
} // namespace Internal

/// Writes the mesh as a PLY file: float x, y, z and a "vertex_indices" list of uchar count and int items.
inline void WritePly(const std::string& path, const Mesh& mesh,
                     Encoding encoding = Encoding::BinaryLittleEndian)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path);
    const char* format = encoding == Encoding::Ascii             ? "ascii"
                         : encoding == Encoding::BinaryBigEndian ? "binary_big_endian"
                                                                 : "binary_little_endian";
    std::fprintf(
        file,
        "ply\nformat %s 1.0\nelement vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
        "element face %zu\nproperty list uchar int vertex_indices\nend_header\n",
        format, mesh.vertices.size(), mesh.triangles.size());
    for (const Point<double, 3>& p : mesh.vertices)
        if (encoding == Encoding::Ascii)
            std::fprintf(file, "%.9g %.9g %.9g\n", p[0], p[1], p[2]);
        else
            for (int d = 0; d < 3; d++) Internal::WriteBinary(file, static_cast<float>(p[d]), encoding);
    for (const SimplexIndex<2, int>& t : mesh.triangles)
        if (encoding == Encoding::Ascii)
            std::fprintf(file, "3 %d %d %d\n", t[0], t[1], t[2]);
        else
        {
            Internal::WriteBinary(file, static_cast<unsigned char>(3), encoding);
            for (int k = 0; k < 3; k++)
                Internal::WriteBinary(file, static_cast<std::int32_t>(t[k]), encoding);
        }
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}
} // namespace MeshMaker
