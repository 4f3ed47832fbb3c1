// An eigenvector laid onto its mesh as a coloured PLY file that common mesh viewers display.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Valdor/Geometry"

namespace SpectrumInfo
{
using Colour = std::array<unsigned char, 3>;

/// Diverging colour map symmetric around zero: −scale is pure blue, 0 white, +scale pure red,
/// linear in between; a non-finite value is black, and a zero scale paints everything white.
inline Colour DivergingColour(double value, double scale)
{
    if (!std::isfinite(value)) return {0, 0, 0};
    const double t = scale > 0 ? std::clamp(value / scale, -1.0, 1.0) : 0.0;
    const auto channel = [](double c) { return static_cast<unsigned char>(std::lround(255.0 * c)); };
    const unsigned char fade = channel(1.0 - std::abs(t));
    return t >= 0 ? Colour{255, fade, fade} : Colour{fade, fade, 255};
}

/// The largest finite |value| of the m values.
inline double LargestMagnitude(const double* values, size_t m)
{
    double largest = 0;
    for (size_t i = 0; i < m; i++)
        if (std::isfinite(values[i])) largest = std::max(largest, std::abs(values[i]));
    return largest;
}

namespace Internal
{
template<typename T> void WriteRaw(std::FILE* file, T value)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "binary_little_endian is written in host byte order");
    std::fwrite(&value, sizeof(T), 1, file);
}
} // namespace Internal

/// Writes the mesh with one value per vertex: x y z and "value" as float, "red green blue" as uchar
/// from DivergingColour scaled by the largest |value|, and the triangles as a "vertex_indices" list
/// of uchar count and int items; ASCII or binary little-endian. Write errors show in ferror(file).
inline void WriteColouredPly(std::FILE* file, const std::vector<Point<double, 3>>& positions,
                             const std::vector<SimplexIndex<2, int>>& triangles, const double* values,
                             bool ascii)
{
    std::fprintf(
        file,
        "ply\nformat %s 1.0\nelement vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
        "property float value\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
        "element face %zu\nproperty list uchar int vertex_indices\nend_header\n",
        ascii ? "ascii" : "binary_little_endian", positions.size(), triangles.size());
    const double scale = LargestMagnitude(values, positions.size());
    for (size_t i = 0; i < positions.size(); i++)
    {
        const float p[3] = {static_cast<float>(positions[i][0]), static_cast<float>(positions[i][1]),
                            static_cast<float>(positions[i][2])};
        const float value = static_cast<float>(values[i]);
        const Colour c = DivergingColour(values[i], scale);
        if (ascii)
            std::fprintf(file, "%.9g %.9g %.9g %.9g %d %d %d\n", p[0], p[1], p[2], value, c[0], c[1], c[2]);
        else
        {
            for (unsigned d = 0; d < 3; d++) Internal::WriteRaw(file, p[d]);
            Internal::WriteRaw(file, value);
            for (unsigned char channel : c) Internal::WriteRaw(file, channel);
        }
    }
    for (const SimplexIndex<2, int>& t : triangles)
        if (ascii)
            std::fprintf(file, "3 %d %d %d\n", t[0], t[1], t[2]);
        else
        {
            Internal::WriteRaw(file, static_cast<unsigned char>(3));
            for (unsigned k = 0; k < 3; k++) Internal::WriteRaw(file, static_cast<std::int32_t>(t[k]));
        }
}
} // namespace SpectrumInfo
