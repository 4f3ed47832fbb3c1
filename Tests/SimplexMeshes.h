// Small meshes with known spectra or known structure, and dense forms of their matrices, for the tests
// of the boundary, the intrinsic Laplacian and the tetrahedral matrices.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "MeshMaker.h"
#include "Valdor/Geometry"
#include "Valdor/SparseMatrix"

namespace SimplexMeshes
{
struct Surface
{
    std::vector<Point<double, 3>> vertices;
    std::vector<SimplexIndex<2, int>> triangles;
};

using MeshMaker::Cube;
using MeshMaker::Volume;

/// The unit square as an n × n grid, every cell cut by its diagonal from (i, j) to (i+1, j+1); vertex
/// (i, j) has index j·(n+1) + i. With `shear`, x is moved by shear·y (a parallelogram); `longDiagonal`
/// false cuts by the other diagonal.
inline Surface Grid(int n, double shear = 0, bool longDiagonal = true)
{
    Surface s;
    for (int j = 0; j <= n; j++)
        for (int i = 0; i <= n; i++)
            s.vertices.push_back(Point<double, 3>(double(i) / n + shear * double(j) / n, double(j) / n, 0.0));
    auto at = [n](int i, int j) { return j * (n + 1) + i; };
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++)
            if (longDiagonal)
            {
                s.triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
                s.triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
            }
            else
            {
                s.triangles.push_back({at(i, j), at(i + 1, j), at(i, j + 1)});
                s.triangles.push_back({at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
            }
    return s;
}

/// The icosahedron subdivided `levels` times, its vertices on the unit sphere.
inline Surface Icosphere(int levels)
{
    const double t = (1 + std::sqrt(5.0)) / 2;
    Surface s;
    for (auto [x, y, z] : std::vector<std::tuple<double, double, double>>{{-1, t, 0},
                                                                          {1, t, 0},
                                                                          {-1, -t, 0},
                                                                          {1, -t, 0},
                                                                          {0, -1, t},
                                                                          {0, 1, t},
                                                                          {0, -1, -t},
                                                                          {0, 1, -t},
                                                                          {t, 0, -1},
                                                                          {t, 0, 1},
                                                                          {-t, 0, -1},
                                                                          {-t, 0, 1}})
        s.vertices.push_back(Point<double, 3>(x, y, z));
    s.triangles = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                   {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                   {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    for (int level = 0; level < levels; level++)
    {
        std::map<std::pair<int, int>, int> middle;
        auto mid = [&](int a, int b)
        {
            const std::pair<int, int> key(std::min(a, b), std::max(a, b));
            const auto found = middle.find(key);
            if (found != middle.end()) return found->second;
            s.vertices.push_back((s.vertices[a] + s.vertices[b]) * 0.5);
            return middle[key] = static_cast<int>(s.vertices.size()) - 1;
        };
        std::vector<SimplexIndex<2, int>> finer;
        for (const SimplexIndex<2, int>& f : s.triangles)
        {
            const int a = mid(f[0], f[1]), b = mid(f[1], f[2]), c = mid(f[2], f[0]);
            finer.insert(finer.end(), {{f[0], a, c}, {f[1], b, a}, {f[2], c, b}, {a, b, c}});
        }
        s.triangles = std::move(finer);
    }
    for (Point<double, 3>& p : s.vertices) p *= 1.0 / std::sqrt(Dot(p, p));
    return s;
}

/// Appends `part` to `whole`, its vertices renumbered after those of `whole`; returns the offset.
inline int Append(Surface& whole, const Surface& part, const Point<double, 3>& shift = Point<double, 3>())
{
    const int offset = static_cast<int>(whole.vertices.size());
    for (const Point<double, 3>& p : part.vertices) whole.vertices.push_back(p + shift);
    for (const SimplexIndex<2, int>& t : part.triangles)
        whole.triangles.push_back({t[0] + offset, t[1] + offset, t[2] + offset});
    return offset;
}

/// The dense form of a sparse matrix (n × n).
inline Eigen::MatrixXd Dense(const SparseMatrix<double, int>& A)
{
    const Eigen::Index n = static_cast<Eigen::Index>(A.RowCount());
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(n, n);
    for (size_t i = 0; i < A.RowCount(); i++)
        for (size_t k = 0; k < A.RowSize(i); k++)
            dense(static_cast<Eigen::Index>(i), A[i][k].column) += A[i][k].value;
    return dense;
}

/// All eigenvalues of S φ = λ M φ, ascending, by Eigen's dense generalised solver.
inline Eigen::VectorXd DenseEigenvalues(const SparseMatrix<double, int>& S,
                                        const SparseMatrix<double, int>& M)
{
    Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> solver(Dense(S), Dense(M),
                                                                     Eigen::EigenvaluesOnly);
    return solver.eigenvalues();
}

/// The values π²·(a² + b² (+ c²)) for integers from `first` on, ascending, the first `count` of them:
/// the spectrum of the unit square or cube (first 0: Neumann, first 1: Dirichlet).
inline std::vector<double> BoxSpectrum(int dimension, int first, size_t count)
{
    std::vector<double> values;
    const int top = first + 12;
    for (int a = first; a < top; a++)
        for (int b = first; b < top; b++)
            for (int c = first; c < (dimension == 3 ? top : first + 1); c++)
                values.push_back(M_PI * M_PI * (a * a + b * b + (dimension == 3 ? c * c : 0)));
    std::sort(values.begin(), values.end());
    values.resize(count);
    return values;
}
} // namespace SimplexMeshes
