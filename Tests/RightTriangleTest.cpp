// Element values of the reference right triangle, checked against plane geometry in 3-space.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "Valdor/Geometry"
#include "Valdor/RightTriangle"

namespace
{
using FEM::RightTriangle;
using Metric = SquareMatrix<double, 2>;
using Vector = Point<double, 2>;
using Point3 = Point<double, 3>;

// The metric is symmetric, so three numbers fix it. The embedding overload and the tests with
// hand-picked metrics both build theirs here.
Metric MetricOf(double g00, double g01, double g11)
{
    Metric g;
    // The off-diagonal value goes into both entries, because products such as g * b in MetricDot
    // read the full matrix.
    g(0, 0) = g00, g(0, 1) = g(1, 0) = g01, g(1, 1) = g11;
    return g;
}

// The first fundamental form of the map from the reference triangle onto p0, p1, p2.
Metric MetricOf(const std::array<Point3, 3>& p)
{
    // The reference axes map to the two edges leaving p[0]. For corners (0,0,0), (4,0,1),
    // (2,0.3,0.2) the entries are 17, 8.2 and 4.13; the determinant 2.97 is the squared length of
    // the edges' cross product, four times the squared area.
    const Point3 d0 = p[1] - p[0], d1 = p[2] - p[0];
    return MetricOf(Dot(d0, d0), Dot(d0, d1), Dot(d1, d1));
}

double Norm(const Point3& v)
{
    return std::sqrt(Dot(v, v));
}

Point3 Cross(const Point3& a, const Point3& b)
{
    return Point3(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}

double Area(const std::array<Point3, 3>& p)
{
    return Norm(Cross(p[1] - p[0], p[2] - p[0])) / 2;
}

// Cotangent of the angle at corner k, from the positions.
double CotangentAt(const std::array<Point3, 3>& p, int k)
{
    // The indices wrap, so corner 2 takes its edges to corners 0 and 1. The quotient is cosine
    // over sine: 0 at a right angle, 1 at 45 degrees, negative at an obtuse angle.
    const Point3 u = p[(k + 1) % 3] - p[k], v = p[(k + 2) % 3] - p[k];
    return Dot(u, v) / Norm(Cross(u, v));
}

double MetricDot(const Metric& g, const Vector& a, const Vector& b)
{
    return Dot(a, g * b);
}

// Triangles in 3-space of very different shapes: acute, right, obtuse, needle-like.
std::vector<std::array<Point3, 3>> SampleTriangles()
{
    std::vector<std::array<Point3, 3>> triangles = {
        {Point3(0, 0, 0), Point3(1, 0, 0), Point3(0, 1, 0)},
        {Point3(0, 0, 0), Point3(4, 0, 1), Point3(2, 0.3, 0.2)},    // obtuse at corner 2
        {Point3(1, 2, 3), Point3(1.5, 2.1, 2.9), Point3(-3, 5, 1)}, // obtuse at corner 0
        {Point3(0, 0, 0), Point3(100, 0, 0), Point3(50, 0.01, 0)},  // needle
    };
    // The fixed seed repeats the same 40 random triangles on every run, so a failure can be
    // reproduced.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> coordinate(-2, 2);
    for (int n = 0; n < 40; n++)
    {
        std::array<Point3, 3> p;
        for (Point3& q : p) q = Point3(coordinate(random), coordinate(random), coordinate(random));
        triangles.push_back(p);
    }
    return triangles;
}

TEST(RightTriangle, UnitRightTriangle)
{
    Metric g;
    g.SetIdentity();
    // The area is 1/2, so the diagonal is area/6 = 1/12 and the rest area/12 = 1/24. A row sums to
    // 1/12 + 2/24 = 1/6, the lumped mass.
    const SquareMatrix<double, 3> mass = RightTriangle::GetMassMatrix(g);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) EXPECT_DOUBLE_EQ(mass(i, j), i == j ? 1.0 / 12 : 1.0 / 24);
    EXPECT_DOUBLE_EQ(RightTriangle::GetLumpedMass(g), 1.0 / 6);

    // The circumcentre of a right triangle is the midpoint of its hypotenuse.
    const Vector center = RightTriangle::GetCircumcenter(g);
    EXPECT_DOUBLE_EQ(center[0], 0.5);
    EXPECT_DOUBLE_EQ(center[1], 0.5);
    const std::array<double, 3> areas = RightTriangle::GetCircumcentricAreas(g);
    const std::array<double, 3> edgeMass = RightTriangle::GetLumpedEdgeMass(g);
    for (int i = 0; i < 3; i++)
    {
        // The circumcentre lies on the edge opposite the right angle, so that edge's share
        // vanishes and the other two split the area 1/2 evenly.
        EXPECT_NEAR(areas[i], i == 0 ? 0.0 : 0.25, 1e-16);
        EXPECT_NEAR(edgeMass[i], i == 0 ? 0.0 : 0.5, 1e-16);
    }
}

TEST(RightTriangle, PerpendicularIsTheMetricQuarterTurn)
{
    Metric identity, scaled;
    identity.SetIdentity();
    // Scaling the metric by 4 doubles the lengths of w and n alike, so the coordinates of the
    // quarter turn stay (0, 1).
    scaled = identity * 4.0;
    for (const Metric& g : {identity, scaled})
    {
        const Vector n = RightTriangle::GetPerpendicular(g, Vector(1., 0.));
        EXPECT_DOUBLE_EQ(n[0], 0.0);
        EXPECT_DOUBLE_EQ(n[1], 1.0);
    }

    for (const auto& p : SampleTriangles())
    {
        const Metric g = MetricOf(p);
        for (const Vector& w : {Vector(1., 0.), Vector(-0.3, 2.), RightTriangle::Edge[0]})
        {
            const Vector n = RightTriangle::GetPerpendicular(g, w);
            // This is the squared length of w, the scale for both checks below. For the needle the
            // determinant is only 1, left over from products near 2.5e7, which costs about half
            // the digits.
            const double length = MetricDot(g, w, w);
            EXPECT_NEAR(MetricDot(g, n, w), 0.0, 1e-6 * length); // the needle is ill-conditioned
            EXPECT_NEAR(MetricDot(g, n, n), length, 1e-6 * length);
            // n points to the left of w: the pair (w, n) has the orientation of the reference axes.
            EXPECT_GT(w[0] * n[1] - w[1] * n[0], 0.0);
        }
    }
}

TEST(RightTriangle, ElementValuesMatchTheGeometryOfTheEmbeddedTriangle)
{
    for (const auto& p : SampleTriangles())
    {
        const Metric g = MetricOf(p);
        const double area = Area(p);

        const SquareMatrix<double, 3> mass = RightTriangle::GetMassMatrix(g);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++) EXPECT_NEAR(mass(i, j), area / (i == j ? 6 : 12), 1e-9 * area);
        EXPECT_NEAR(RightTriangle::GetLumpedMass(g), area / 3, 1e-9 * area);

        // The circumcentre is equidistant from the corners in the metric.
        const Vector center = RightTriangle::GetCircumcenter(g);
        // Squared distances suffice for comparing radii, and corner 0 serves as the reference.
        const double r0 = MetricDot(g, center - RightTriangle::Corner[0], center - RightTriangle::Corner[0]);
        for (int k = 1; k < 3; k++)
        {
            const Vector d = center - RightTriangle::Corner[k];
            EXPECT_NEAR(MetricDot(g, d, d), r0, 1e-7 * r0);
        }

        const std::array<double, 3> areas = RightTriangle::GetCircumcentricAreas(g);
        const std::array<double, 3> edgeMass = RightTriangle::GetLumpedEdgeMass(g);
        // The shares are signed: the negative one of an obtuse triangle is made up by the other
        // two.
        EXPECT_NEAR(areas[0] + areas[1] + areas[2], area, 1e-7 * area);
        for (int i = 0; i < 3; i++)
        {
            const double cotangent = CotangentAt(p, i);
            // The bound is absolute for cotangents near 0 and relative for large ones: at the
            // needle's corner 2 the cotangent is about -2500.
            EXPECT_NEAR(edgeMass[i], cotangent / 2, 1e-6 * (1 + std::fabs(cotangent)));
            EXPECT_EQ(areas[i] < 0, cotangent < 0) << "negative exactly opposite an obtuse angle";
        }
    }
}

TEST(RightTriangle, EquilateralTriangleHasEqualCircumcentricAreas)
{
    // Unit edges with dot product 0.5 enclose 60 degrees. The area is sqrt(3)/4, a third of it per
    // edge, and half the cotangent is 0.5/sqrt(3).
    const Metric g = MetricOf(1, 0.5, 1);
    const std::array<double, 3> areas = RightTriangle::GetCircumcentricAreas(g);
    const std::array<double, 3> edgeMass = RightTriangle::GetLumpedEdgeMass(g);
    for (int i = 0; i < 3; i++)
    {
        EXPECT_NEAR(areas[i], std::sqrt(3.0) / 12, 1e-15);
        EXPECT_NEAR(edgeMass[i], 0.5 / std::sqrt(3.0), 1e-15);
    }
}

TEST(RightTriangle, DegenerateMetricGivesZeroMassAndNonFiniteEdgeMass)
{
    // The second edge is twice the first, and 1·4 - 2·2 is exactly 0 in floating point, so the
    // masses can be compared with 0 exactly. The cotangents have a zero denominator; infinities
    // and NaN both pass.
    const Metric g = MetricOf(1, 2, 4); // collinear corners: determinant 0
    EXPECT_EQ(RightTriangle::GetLumpedMass(g), 0.0);
    EXPECT_EQ(RightTriangle::GetMassMatrix(g)(0, 1), 0.0);
    for (double m : RightTriangle::GetLumpedEdgeMass(g)) EXPECT_FALSE(std::isfinite(m));
}

TEST(RightTriangle, DifferentialTakesEdgeDifferencesAndMasksSelectItsEntries)
{
    // On the values of a linear function at the corners, row i of the differential gives the
    // function's change along edge i.
    const Vector gradient(0.7, -1.9);
    for (int i = 0; i < 3; i++)
    {
        double difference = 0;
        for (int k = 0; k < 3; k++)
            difference += RightTriangle::Differential(i, k) * Dot(gradient, RightTriangle::Corner[k]);
        EXPECT_DOUBLE_EQ(difference, Dot(gradient, RightTriangle::Edge[i]));
        // Corner i is not an end of edge i, so its value must not enter row i.
        EXPECT_EQ(RightTriangle::Differential(i, i), 0.0);
        for (int k = 0; k < 3; k++)
        {
            EXPECT_EQ(RightTriangle::FullMask(i, k), 1);
            EXPECT_EQ(RightTriangle::OffDiagonalMask(i, k), i == k ? 0 : 1);
        }
    }
}
} // namespace
