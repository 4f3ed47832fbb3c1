// The boundary of surfaces and volumes, and the problem with the boundary held at 0: the unit square's
// Dirichlet spectrum, the interior block against the whole matrices, and which components keep their
// constant vector.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "SimplexMeshes.h"
#include "Valdor/Boundary"
#include "Valdor/Components"
#include "Valdor/EigenProblem"
#include "Valdor/UnitAreaMatrices"

namespace
{
using SimplexMeshes::Dense;
using SimplexMeshes::DenseEigenvalues;

TEST(Boundary, SurfaceEdgesUsedOnce)
{
    const SimplexMeshes::Surface grid = SimplexMeshes::Grid(4);
    struct Case
    {
        std::string name;
        std::vector<SimplexIndex<2, int>> triangles;
        size_t vertexCount, boundaryVertices, boundaryEdges;
    };
    const std::vector<Case> cases = {
        {"one triangle", {{0, 1, 2}}, 3, 3, 3},
        {"4 x 4 grid", grid.triangles, 25, 16, 16},
        {"icosphere", SimplexMeshes::Icosphere(1).triangles, 42, 0, 0},
        // Edge 0–1 is shared by three sheets: inside the surface, so six boundary edges, not seven.
        {"three sheets on one edge", {{0, 1, 2}, {0, 1, 3}, {1, 0, 4}}, 5, 5, 6},
        // Two triangles of opposite orientation over one edge: the edge is inside.
        {"inconsistent orientation", {{0, 1, 2}, {0, 1, 3}}, 4, 4, 4},
        // A vertex that no triangle uses is not on the boundary.
        {"unused vertex", {{0, 1, 2}}, 4, 3, 3},
    };
    for (const Case& c : cases)
    {
        const Valdor::MeshBoundary boundary = Valdor::BoundaryOf(c.triangles, c.vertexCount);
        EXPECT_EQ(boundary.vertexCount, c.boundaryVertices) << c.name;
        EXPECT_EQ(boundary.facetCount, c.boundaryEdges) << c.name;
        EXPECT_EQ(boundary.Empty(), c.boundaryEdges == 0) << c.name;
    }
    // On the grid exactly the vertices with a coordinate 0 or 1 are flagged.
    const Valdor::MeshBoundary boundary = Valdor::BoundaryOf(grid.triangles, grid.vertices.size());
    for (size_t v = 0; v < grid.vertices.size(); v++)
    {
        const double x = grid.vertices[v][0], y = grid.vertices[v][1];
        EXPECT_EQ(boundary.onBoundary[v] != 0, x == 0 || x == 1 || y == 0 || y == 1) << v;
    }
}

TEST(Boundary, VolumeFacesUsedOnce)
{
    const Valdor::MeshBoundary one = Valdor::BoundaryOf(std::vector<SimplexIndex<3, int>>{{{0, 1, 2, 3}}}, 4);
    EXPECT_EQ(one.vertexCount, 4u);
    EXPECT_EQ(one.facetCount, 4u);
    // Two tetrahedra on one face: the face is inside.
    const Valdor::MeshBoundary two =
        Valdor::BoundaryOf(std::vector<SimplexIndex<3, int>>{{{0, 1, 2, 3}}, {{2, 1, 0, 4}}}, 5);
    EXPECT_EQ(two.facetCount, 6u);
    const SimplexMeshes::Volume cube = SimplexMeshes::Cube(3);
    const Valdor::MeshBoundary boundary = Valdor::BoundaryOf(cube.tetrahedra, cube.vertices.size());
    EXPECT_EQ(boundary.facetCount, 6u * 9u * 2u);
    EXPECT_EQ(boundary.vertexCount, 64u - 8u);
}

// The unit square (area 1) with its boundary held at 0: π²(m² + n²), m, n ≥ 1, approached at second
// order in the mesh size.
TEST(Boundary, UnitSquareDirichletSpectrum)
{
    const std::vector<double> exact = SimplexMeshes::BoxSpectrum(2, 1, 6);
    for (bool lump : {false, true})
    {
        std::vector<double> error;
        for (int n : {8, 16})
        {
            const SimplexMeshes::Surface grid = SimplexMeshes::Grid(n);
            const Valdor::UnitAreaMatrices whole =
                Valdor::AssembleUnitArea(grid.vertices, grid.triangles, lump);
            const Valdor::InteriorProblem interior =
                Valdor::RestrictToInterior(whole, Valdor::BoundaryOf(grid.triangles, grid.vertices.size()));
            ASSERT_EQ(interior.matrices.Size(), static_cast<size_t>((n - 1) * (n - 1)));
            EXPECT_EQ(interior.boundaryRows, static_cast<size_t>(4 * n));
            const Eigen::VectorXd values = DenseEigenvalues(interior.matrices.S, interior.matrices.M);
            for (size_t k = 0; k < exact.size(); k++)
                EXPECT_NEAR(values[static_cast<Eigen::Index>(k)], exact[k], (n == 8 ? 0.2 : 0.06) * exact[k])
                    << n << " " << k;
            error.push_back(std::fabs(values[0] - exact[0]));
        }
        EXPECT_GT(error[0] / error[1], 3.5) << lump;
        EXPECT_LT(error[0] / error[1], 4.5) << lump;
        EXPECT_LT(error[1], 0.02 * exact[0]) << lump;
    }
}

// The interior block is the submatrix of the whole over the interior rows, in canonical row form with
// the mass entries at the stiffness positions, and its vectors spread to the mesh with 0 on the boundary.
TEST(Boundary, InteriorBlockOfTheWholeMatrices)
{
    SimplexMeshes::Surface mesh = SimplexMeshes::Grid(5, 0.2);
    mesh.vertices.push_back(Point<double, 3>(9.0, 9.0, 9.0)); // used by no triangle
    for (bool lump : {false, true})
    {
        const Valdor::UnitAreaMatrices whole = Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, lump);
        const Valdor::MeshBoundary boundary = Valdor::BoundaryOf(mesh.triangles, mesh.vertices.size());
        const Valdor::InteriorProblem interior = Valdor::RestrictToInterior(whole, boundary);
        const Valdor::UnitAreaMatrices& block = interior.matrices;
        std::vector<int> rows;
        for (size_t i = 0; i < whole.Size(); i++)
            if (!boundary.onBoundary[static_cast<size_t>(whole.vertexOf[i])])
                rows.push_back(static_cast<int>(i));
        ASSERT_EQ(block.Size(), rows.size());
        const Eigen::MatrixXd S = Dense(whole.S), M = Dense(whole.M), subS = Dense(block.S),
                              subM = Dense(block.M);
        for (size_t i = 0; i < rows.size(); i++)
        {
            EXPECT_EQ(block.vertexOf[i], whole.vertexOf[static_cast<size_t>(rows[i])]);
            ASSERT_GT(block.S.RowSize(i), 0u);
            EXPECT_EQ(block.S[i][0].column, static_cast<int>(i));
            ASSERT_LE(block.M.RowSize(i), block.S.RowSize(i));
            for (size_t k = 0; k < block.M.RowSize(i); k++)
                EXPECT_EQ(block.M[i][k].column, block.S[i][k].column);
            for (size_t j = 0; j < rows.size(); j++)
            {
                EXPECT_EQ(subS(i, j), S(rows[i], rows[j]));
                EXPECT_EQ(subM(i, j), M(rows[i], rows[j]));
            }
        }
        std::vector<double> ones(block.Size(), 1.0);
        const std::vector<double> spread = block.ToMesh(ones.data());
        ASSERT_EQ(spread.size(), mesh.vertices.size());
        for (size_t v = 0; v < spread.size(); v++)
            EXPECT_EQ(spread[v], v + 1 < spread.size() && !boundary.onBoundary[v] ? 1.0 : 0.0) << v;
    }
}

// A closed sphere beside an open square: the interior problem keeps the whole sphere, whose constant
// remains an eigenvector of eigenvalue 0, and the square's interior, whose smallest eigenvalue is
// positive. Without boundary the restriction changes nothing.
TEST(Boundary, ComponentsThatKeepTheirConstant)
{
    SimplexMeshes::Surface mesh = SimplexMeshes::Icosphere(1);
    SimplexMeshes::Append(mesh, SimplexMeshes::Grid(4), Point<double, 3>(3.0, 0.0, 0.0));
    const Valdor::UnitAreaMatrices whole = Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, false);
    const Valdor::InteriorProblem interior =
        Valdor::RestrictToInterior(whole, Valdor::BoundaryOf(mesh.triangles, mesh.vertices.size()));
    const FEM::Components components = Valdor::PatternComponents(interior.matrices.S);
    ASSERT_EQ(components.count, 2);
    EXPECT_EQ(Valdor::ComponentsWithConstant(components, interior.nearBoundary), (std::vector<char>{1, 0}));
    const Eigen::VectorXd values = DenseEigenvalues(interior.matrices.S, interior.matrices.M);
    EXPECT_NEAR(values[0], 0.0, 1e-9);
    EXPECT_GT(values[1], 1.0);

    const SimplexMeshes::Surface sphere = SimplexMeshes::Icosphere(2);
    const Valdor::UnitAreaMatrices closed = Valdor::AssembleUnitArea(sphere.vertices, sphere.triangles, true);
    const Valdor::MeshBoundary none = Valdor::BoundaryOf(sphere.triangles, sphere.vertices.size());
    EXPECT_TRUE(none.Empty());
    const Valdor::InteriorProblem same = Valdor::RestrictToInterior(closed, none);
    EXPECT_EQ(same.boundaryRows, 0u);
    EXPECT_EQ(same.matrices.vertexOf, closed.vertexOf);
    EXPECT_EQ(Dense(same.matrices.S), Dense(closed.S));
    EXPECT_EQ(Dense(same.matrices.M), Dense(closed.M));
    EXPECT_EQ(Valdor::ComponentsWithConstant(Valdor::PatternComponents(same.matrices.S), same.nearBoundary),
              std::vector<char>{1});
}

// The components of the stiffness pattern are those of the triangles, numbered alike.
TEST(Boundary, PatternComponentsMatchTheMeshComponents)
{
    SimplexMeshes::Surface mesh = SimplexMeshes::Grid(3);
    SimplexMeshes::Append(mesh, SimplexMeshes::Icosphere(0), Point<double, 3>(5.0, 0.0, 0.0));
    mesh.triangles.push_back({2, 3, 7}); // joins two rows of the grid by a triangle of its own
    SimplexMeshes::Append(mesh, SimplexMeshes::Grid(1), Point<double, 3>(0.0, 5.0, 0.0));
    std::swap(mesh.triangles.front(), mesh.triangles.back());
    const Valdor::UnitAreaMatrices matrices = Valdor::AssembleUnitArea(mesh.vertices, mesh.triangles, false);
    const FEM::Components fromMesh = FEM::ConnectedComponents(matrices.triangles, matrices.Size());
    const FEM::Components fromPattern = Valdor::PatternComponents(matrices.S);
    EXPECT_EQ(fromPattern.count, 3);
    EXPECT_EQ(fromPattern.count, fromMesh.count);
    EXPECT_EQ(fromPattern.ofVertex, fromMesh.ofVertex);
}
// The problem a run solves: the defaults are the cotangent matrices to the bit, Dirichlet on a closed mesh
// is the Neumann problem (flagged for the warning), and Dirichlet on an open one the interior block.
TEST(Boundary, ProblemOfARun)
{
    const SimplexMeshes::Surface grid = SimplexMeshes::Grid(6, 0.1);
    const Valdor::UnitAreaMatrices cotan = Valdor::AssembleUnitArea(grid.vertices, grid.triangles, false);
    const Valdor::EigenProblem byDefault = Valdor::SurfaceProblem(grid.vertices, grid.triangles, {});
    EXPECT_EQ(Dense(byDefault.matrices.S), Dense(cotan.S));
    EXPECT_EQ(Dense(byDefault.matrices.M), Dense(cotan.M));
    EXPECT_FALSE(byDefault.interior || byDefault.withoutBoundary);
    EXPECT_EQ(byDefault.constantOf, std::vector<char>{1});

    Valdor::ProblemSettings dirichlet;
    dirichlet.boundary = Valdor::BoundaryCondition::Dirichlet;
    const Valdor::EigenProblem open = Valdor::SurfaceProblem(grid.vertices, grid.triangles, dirichlet);
    EXPECT_TRUE(open.interior);
    EXPECT_EQ(open.boundaryVertices, 24u);
    EXPECT_EQ(open.matrices.Size(), 25u);
    EXPECT_EQ(open.constantOf, std::vector<char>{0});
    unsigned int tooMany = 13;
    try
    {
        Valdor::CheckProblemDimension(tooMany, open);
        ADD_FAILURE() << "no error";
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(),
                     "[ERROR] Spectral dimension 13 is out of range: the 25 interior vertices allow 1 to 12 "
                     "(the 24 boundary vertices are held at 0)\n");
    }

    const SimplexMeshes::Surface sphere = SimplexMeshes::Icosphere(1);
    const Valdor::EigenProblem closed = Valdor::SurfaceProblem(sphere.vertices, sphere.triangles, dirichlet);
    EXPECT_TRUE(closed.withoutBoundary);
    EXPECT_FALSE(closed.interior);
    EXPECT_EQ(Dense(closed.matrices.S),
              Dense(Valdor::AssembleUnitArea(sphere.vertices, sphere.triangles, false).S));

    const SimplexMeshes::Volume cube = SimplexMeshes::Cube(2);
    const Valdor::EigenProblem volume = Valdor::VolumeProblem(cube.vertices, cube.tetrahedra, dirichlet);
    EXPECT_EQ(volume.matrices.Size(), 1u);
    EXPECT_EQ(volume.boundaryVertices, 26u);
    EXPECT_EQ(Valdor::VolumeProblem(cube.vertices, cube.tetrahedra, {}).constantOf, std::vector<char>{1});

    EXPECT_THROW(Valdor::BoundaryConditionNamed("free"), std::exception);
    EXPECT_THROW(Valdor::LaplacianNamed("robust"), std::exception);
    EXPECT_EQ(Valdor::LaplacianNamed("intrinsic"), Valdor::LaplacianKind::Intrinsic);
}
} // namespace
