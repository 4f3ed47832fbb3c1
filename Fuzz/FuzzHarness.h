// The body of the reader fuzz targets: an input is read as a mesh file of one format, and every
// error the reader raises is an expected outcome. A crash, a sanitizer report, a hang or an
// allocation out of proportion to the input is a fault; running out of memory is never caught.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "Valdor/MeshFile"

namespace Fuzz
{
/// Reads `size` bytes as a mesh file of `suffix` through the one entry point, once as it is and
/// once triangulating, from a file in memory-backed storage.
inline int ReadAsMeshFile(const std::uint8_t* data, std::size_t size, const char* suffix)
{
    static const std::string path = "/dev/shm/valdor-fuzz-" + std::to_string(getpid()) + suffix;
    if (std::FILE* file = std::fopen(path.c_str(), "wb"))
    {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    for (bool triangulate : {false, true})
    {
        try
        {
            const Valdor::TriangleMesh mesh = Valdor::ReadMesh(path, triangulate);
            // Every triangle names a vertex of the mesh.
            for (const SimplexIndex<2, int>& t : mesh.triangles)
                for (unsigned k = 0; k < 3; k++)
                    if (t[k] < 0 || static_cast<std::size_t>(t[k]) >= mesh.positions.size()) __builtin_trap();
        }
        catch (const std::bad_alloc&)
        {
            throw;
        }
        catch (const std::exception&)
        {
        }
    }
    return 0;
}
} // namespace Fuzz
