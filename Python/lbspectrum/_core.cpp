// The C++ side of the Python module lbspectrum: mesh reading, the finite-element matrices and the
// eigenpairs, over numpy arrays. The Python package validates dtypes and shapes and converts the arrays
// to C-contiguous float64 and int32 before they come here; this side checks what memory safety needs.
#include <dlfcn.h>
#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Valdor/Components"
#include "Valdor/EigenProblem"
#include "Valdor/Geometry"
#include "Valdor/Messages"
#include "Valdor/MeshDiagnosis"
#include "Valdor/MeshFile"
#include "Valdor/ParameterChecks"
#include "Valdor/Spectrum"
#include "Valdor/Threads"
#include "Valdor/UnitAreaMatrices"

namespace py = pybind11;

namespace
{
using Vertices = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Triangles = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// The OpenMP threads of the module's computations: chosen at import (the free cores, or OMP_NUM_THREADS)
// or by set_threads. OpenMP keeps its count per thread, and the calls come from any thread of the
// interpreter (a thread pool's, a Dask worker's): each call sets it in its own thread.
std::atomic<int> moduleThreads{1};

void UseModuleThreads()
{
    const int threads = moduleThreads.load(std::memory_order_relaxed);
    if (omp_get_max_threads() != threads) omp_set_num_threads(threads);
}

// Copies an (m, 3) array of positions.
std::vector<Point<double, 3>> ToPoints(const Vertices& array)
{
    if (array.ndim() != 2 || array.shape(1) != 3) Valdor::Fail("[ERROR] vertices must be an (m, 3) array\n");
    std::vector<Point<double, 3>> points(static_cast<size_t>(array.shape(0)));
    const double* data = array.data();
    for (size_t i = 0; i < points.size(); i++)
        points[i] = Point<double, 3>(data[3 * i], data[3 * i + 1], data[3 * i + 2]);
    return points;
}

// Copies a (t, Dim + 1) array of corner indices, each of which must name one of `vertexCount` vertices;
// `simplex` names one row in the error ("triangle", "tetrahedron").
template<unsigned Dim>
std::vector<SimplexIndex<Dim, int>> ToSimplices(const Triangles& array, size_t vertexCount,
                                                const char* simplex)
{
    std::vector<SimplexIndex<Dim, int>> simplices(static_cast<size_t>(array.shape(0)));
    const std::int32_t* data = array.data();
    for (size_t t = 0; t < simplices.size(); t++)
        for (unsigned k = 0; k <= Dim; k++)
        {
            const int v = data[(Dim + 1) * t + k];
            if (v < 0 || static_cast<size_t>(v) >= vertexCount)
                Valdor::Fail("[ERROR] Vertex index out of range in %s %zu: %d (the mesh has %zu vertices)\n",
                             simplex, t, v, vertexCount);
            simplices[t][k] = v;
        }
    return simplices;
}

// Copies a (t, 3) array of corner indices, each of which must name one of `vertexCount` vertices.
std::vector<SimplexIndex<2, int>> ToTriangles(const Triangles& array, size_t vertexCount)
{
    if (array.ndim() != 2 || array.shape(1) != 3) Valdor::Fail("[ERROR] triangles must be a (t, 3) array\n");
    return ToSimplices<2>(array, vertexCount, "triangle");
}

// The surface area, summed in double.
double Area(const std::vector<Point<double, 3>>& vertices, const std::vector<SimplexIndex<2, int>>& triangles)
{
    double area = 0;
    for (const SimplexIndex<2, int>& t : triangles)
    {
        const Point<double, 3> a = vertices[t[1]] - vertices[t[0]], b = vertices[t[2]] - vertices[t[0]];
        const double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2],
                     z = a[0] * b[1] - a[1] * b[0];
        area += 0.5 * std::sqrt(x * x + y * y + z * z);
    }
    return area;
}

// The problem of the mesh (`points`, `cells`): of its tetrahedra for a (t, 4) array, of its triangles
// otherwise, with the boundary condition and Laplacian named. `size` is set to the area or volume of the
// mesh as it is, `dimension` to 2 or 3.
Valdor::EigenProblem ToProblem(const std::vector<Point<double, 3>>& points, const Triangles& cells, bool lump,
                               const std::string& boundary, const std::string& laplacian, double& size,
                               int& dimension)
{
    Valdor::ProblemSettings settings;
    settings.boundary = Valdor::BoundaryConditionNamed(boundary, "boundary");
    settings.laplacian = Valdor::LaplacianNamed(laplacian, "laplacian");
    settings.lump = lump;
    if (cells.ndim() == 2 && cells.shape(1) == 4)
    {
        Valdor::EigenProblem problem =
            Valdor::VolumeProblem(points, ToSimplices<3>(cells, points.size(), "tetrahedron"), settings);
        size = problem.matrices.area;
        dimension = 3;
        return problem;
    }
    const std::vector<SimplexIndex<2, int>> triangles = ToTriangles(cells, points.size());
    size = Area(points, triangles);
    dimension = 2;
    return Valdor::SurfaceProblem(points, triangles, settings);
}

/// Eigenpairs of the mesh given by `vertices` (m × 3) and `triangles` (t × 3, or t × 4 for tetrahedra),
/// under the boundary condition `boundary` with the Laplacian `laplacian`: the `dimension` smallest
/// eigenvalues (k,) and the eigenvectors as columns of an (m, k) Fortran-ordered array (each column
/// contiguous, as scipy's), 0 at unused vertices. With `normalizeArea`, those of the mesh scaled to area 1;
/// otherwise λ/area and φ/√area (λ/volume^(2/3) and φ/√volume in a volume). Also returns the area or
/// volume. The GIL is released while the spectrum is computed and copied.
py::tuple ComputeSpectrum(const Vertices& vertexArray, const Triangles& triangleArray, unsigned int dimension,
                          double offset, bool lump, bool normalizeArea, const std::string& boundary,
                          const std::string& laplacian)
{
    const std::vector<Point<double, 3>> points = ToPoints(vertexArray);
    Spectrum<double> spectrum;
    double area = 0;
    int cellDimension = 2;
    {
        py::gil_scoped_release release;
        UseModuleThreads();
        const Valdor::EigenProblem problem =
            ToProblem(points, triangleArray, lump, boundary, laplacian, area, cellDimension);
        spectrum.set(problem, dimension, offset);
    }
    const size_t m = points.size(), k = spectrum.eigenvalues.size();
    py::array_t<double> eigenvalues(static_cast<py::ssize_t>(k));
    py::array_t<double, py::array::f_style> eigenvectors(
        {static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(k)});
    double* values = eigenvalues.mutable_data();
    double* vectors = eigenvectors.mutable_data();
    {
        py::gil_scoped_release release;
        // λ scales as size^(−2/dimension): 1/area on a surface, volume^(−2/3) in a volume.
        const double valueScale = normalizeArea        ? 1.0
                                  : cellDimension == 2 ? 1.0 / area
                                                       : std::pow(area, -2.0 / 3.0);
        const double vectorScale = normalizeArea ? 1.0 : 1.0 / std::sqrt(area);
        for (size_t j = 0; j < k; j++)
        {
            values[j] = spectrum.eigenvalues[j] * valueScale;
            const std::vector<double>& phi = spectrum.eigenvectors[j];
            std::transform(phi.begin(), phi.end(), vectors + j * m,
                           [vectorScale](double x) { return x * vectorScale; });
            // Each vector is released once copied, so the copy adds one vector to the peak, not k.
            std::vector<double>().swap(spectrum.eigenvectors[j]);
        }
    }
    return py::make_tuple(eigenvalues, eigenvectors, area);
}

// The CSR arrays (indptr, indices, data) of `matrix`, whose rows and columns are the vertices
// `vertexOf`, spread over all `m` mesh vertices, columns ascending in each row, values times `scale`.
py::tuple SpreadCsr(const SparseMatrix<double, int>& matrix, const std::vector<int>& vertexOf, size_t m,
                    double scale)
{
    std::vector<std::int64_t> starts(m + 1, 0);
    for (size_t i = 0; i < vertexOf.size(); i++)
        starts[static_cast<size_t>(vertexOf[i]) + 1] = matrix.RowSize(i);
    for (size_t v = 0; v < m; v++) starts[v + 1] += starts[v];
    const size_t count = static_cast<size_t>(starts[m]);
    py::array_t<std::int64_t> indptr(static_cast<py::ssize_t>(m + 1));
    py::array_t<std::int32_t> indices(static_cast<py::ssize_t>(count));
    py::array_t<double> data(static_cast<py::ssize_t>(count));
    std::copy(starts.begin(), starts.end(), indptr.mutable_data());
    std::int32_t* columns = indices.mutable_data();
    double* values = data.mutable_data();
    std::vector<std::pair<int, double>> row;
    for (size_t i = 0; i < vertexOf.size(); i++)
    {
        row.clear();
        for (size_t e = 0; e < matrix.RowSize(i); e++)
            row.emplace_back(vertexOf[static_cast<size_t>(matrix[i][e].column)], matrix[i][e].value * scale);
        std::sort(row.begin(), row.end());
        const size_t start = static_cast<size_t>(starts[static_cast<size_t>(vertexOf[i])]);
        for (size_t e = 0; e < row.size(); e++)
        {
            columns[start + e] = row[e].first;
            values[start + e] = row[e].second;
        }
    }
    return py::make_tuple(indptr, indices, data);
}

/// The stiffness and mass matrices of the mesh, m × m over all its vertices (an unused vertex has an
/// empty row and column), as CSR triples (S, M), and the area. With `normalizeArea`, those of the mesh
/// scaled to area 1; otherwise those of the mesh as it is (S is the same, M is times the area; in a volume
/// S is times volume^(1/3), M times the volume). Under Dirichlet the rows and columns of the boundary
/// vertices are empty: the matrices are those of the interior.
py::tuple ComputeMatrices(const Vertices& vertexArray, const Triangles& triangleArray, bool lump,
                          bool normalizeArea, const std::string& boundary, const std::string& laplacian)
{
    const std::vector<Point<double, 3>> points = ToPoints(vertexArray);
    Valdor::UnitAreaMatrices matrices;
    double size = 0;
    int dimension = 2;
    {
        py::gil_scoped_release release;
        UseModuleThreads();
        matrices =
            std::move(ToProblem(points, triangleArray, lump, boundary, laplacian, size, dimension).matrices);
    }
    const double massScale = normalizeArea ? 1.0 : matrices.area;
    const double stiffnessScale = normalizeArea || dimension == 2 ? 1.0 : std::cbrt(matrices.area);
    return py::make_tuple(SpreadCsr(matrices.S, matrices.vertexOf, points.size(), stiffnessScale),
                          SpreadCsr(matrices.M, matrices.vertexOf, points.size(), massScale), matrices.area);
}

/// The vertices (m × 3, float64, read as the program reads them) and triangles (t × 3, int32) of a mesh file
/// (PLY, OBJ, OFF or STL by its suffix); polygons as fans with `triangulate`.
py::tuple ReadMesh(const std::string& path, bool triangulate)
{
    Valdor::TriangleMesh mesh;
    {
        py::gil_scoped_release release;
        UseModuleThreads();
        mesh = Valdor::ReadMesh(path, triangulate);
    }
    py::array_t<double> vertexArray({static_cast<py::ssize_t>(mesh.positions.size()), py::ssize_t(3)});
    py::array_t<std::int32_t> triangleArray(
        {static_cast<py::ssize_t>(mesh.triangles.size()), py::ssize_t(3)});
    double* position = vertexArray.mutable_data();
    for (size_t i = 0; i < mesh.positions.size(); i++)
        for (unsigned d = 0; d < 3; d++) position[3 * i + d] = mesh.positions[i][d];
    std::int32_t* corner = triangleArray.mutable_data();
    for (size_t t = 0; t < mesh.triangles.size(); t++)
        for (unsigned k = 0; k < 3; k++) corner[3 * t + k] = mesh.triangles[t][k];
    return py::make_tuple(vertexArray, triangleArray);
}

/// Sets the OpenMP threads of the module's later computations, on every thread that calls it, and the
/// threads of the shared OpenBLAS that the library factorisations call, whichever build numpy or they
/// loaded (the module's own copy follows the OpenMP setting).
void SetThreads(int threads)
{
    threads = std::max(1, threads);
    moduleThreads.store(threads, std::memory_order_relaxed);
    omp_set_num_threads(threads);
    if (void* library = dlopen("libopenblas.so.0", RTLD_LAZY | RTLD_NOLOAD))
    {
        using Setter = void (*)(int);
        if (auto set = reinterpret_cast<Setter>(dlsym(library, "openblas_set_num_threads"))) set(threads);
        dlclose(library);
    }
}

/// The number of connected components of the triangles (t × 3) over `vertexCount` vertices.
int ComponentCount(const Triangles& triangleArray, size_t vertexCount)
{
    UseModuleThreads();
    return FEM::ConnectedComponents(ToTriangles(triangleArray, vertexCount), vertexCount).count;
}

/// Refuses `k` (the number of eigenpairs) or `offset` with the message of the program's --dim and --off.
void CheckParameters(long long k, double offset)
{
    Valdor::CheckDimension(k);
    Valdor::CheckOffset(offset);
}

/// None for a mesh (vertices m × 3, triangles t × 3) on which the finite elements can be built; otherwise
/// the program's refusal without its final newline, the zero-area triangles and the vertices in use with a
/// non-finite coordinate, as lists of indices (the program writes the five-line report of each zero-area
/// triangle first; here the list stands for it).
py::object GeometryFaults(const Vertices& vertexArray, const Triangles& triangleArray)
{
    const std::vector<Point<double, 3>> points = ToPoints(vertexArray);
    const Valdor::GeometryFaults faults =
        Valdor::FindGeometryFaults(points, ToTriangles(triangleArray, points.size()));
    if (!faults.Any()) return py::none();
    std::string message = Valdor::GeometryRefusal(faults, "");
    message.pop_back();
    auto list = [](const std::vector<size_t>& indices)
    {
        py::list items;
        for (size_t i : indices) items.append(i);
        return items;
    };
    return py::make_tuple(message, list(faults.zeroArea), list(faults.nonFinite));
}
} // namespace

PYBIND11_MODULE(_core, module)
{
    module.doc() = "The C++ core of lbspectrum; use the functions of the package itself.";
    // The thread count follows the cores this process may use; the wait policy is libgomp's, read when
    // it loaded, so the package passes the program's choice on to the worker processes it starts.
    Valdor::ConfigureThreadCount();
    moduleThreads.store(omp_get_max_threads(), std::memory_order_relaxed);
    module.attr("DEFAULT_WAIT_POLICY") = Valdor::DefaultWaitPolicy;
    static py::exception<Valdor::Error> meshError(module, "MeshError", PyExc_ValueError);
    // The program's diagnostics become the exception's text, without the final newline.
    py::register_exception_translator(
        [](std::exception_ptr pointer)
        {
            auto raise = [](std::string text)
            {
                while (!text.empty() && text.back() == '\n') text.pop_back();
                PyErr_SetString(meshError.ptr(), text.c_str());
            };
            try
            {
                if (pointer) std::rethrow_exception(pointer);
            }
            catch (const Valdor::Error& error)
            {
                raise(error.what());
            }
            catch (const Valdor::Exception& exception)
            {
                raise(exception.what());
            }
        });
    module.def("spectrum", &ComputeSpectrum, py::arg("vertices"), py::arg("triangles"), py::arg("k"),
               py::arg("offset"), py::arg("lump"), py::arg("normalize_area"), py::arg("boundary") = "neumann",
               py::arg("laplacian") = "cotan");
    module.def("matrices", &ComputeMatrices, py::arg("vertices"), py::arg("triangles"), py::arg("lump"),
               py::arg("normalize_area"), py::arg("boundary") = "neumann", py::arg("laplacian") = "cotan");
    module.def("read_mesh", &ReadMesh, py::arg("path"), py::arg("triangulate") = false);
    module.def("component_count", &ComponentCount, py::arg("triangles"), py::arg("vertex_count"));
    module.def("set_threads", &SetThreads, py::arg("threads"));
    module.def("check_parameters", &CheckParameters, py::arg("k"), py::arg("offset"));
    module.def("geometry_faults", &GeometryFaults, py::arg("vertices"), py::arg("triangles"));
}
