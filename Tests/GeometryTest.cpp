// Points, simplex indices and small square matrices.
#include <gtest/gtest.h>

#include <sstream>

#include "Valdor/Geometry"

TEST(Geometry, PointArithmeticAndStreamFormat)
{
    const Point<double, 3> p(1, 2, 3), q(0.5, -1, 0.25);
    EXPECT_DOUBLE_EQ(Dot(p, q), 0.5 - 2 + 0.75);
    // Works out to 2p − q, so the first coordinate is 2·1 − 0.5 = 1.5.
    const Point<double, 3> r = (p - q) * 2.0 + q;
    EXPECT_DOUBLE_EQ(r[0], 1.5);
    EXPECT_DOUBLE_EQ(r[1], 5);
    EXPECT_DOUBLE_EQ(r[2], 5.75);
    std::stringstream text;
    text << p << "|" << q;
    EXPECT_EQ(text.str(), "( 1 , 2 , 3 )|( 0.5 , -1 , 0.25 )");
    // Fails to compile if a point gains a virtual function, another member or padding beyond its
    // three 4-byte floats.
    static_assert(sizeof(Point<float, 3>) == 12, "a point is its coordinates only");
    static_assert(sizeof(SimplexIndex<2, int>) == 12, "a triangle is its three indices only");
}

TEST(Geometry, SquareMatrixProductDeterminantInverse)
{
    SquareMatrix<double, 2> m;
    for (int k = 0; k < 4; k++) m.coefficients[k] = k + 1; // m(0,0)=1, m(1,0)=2, m(0,1)=3, m(1,1)=4
    EXPECT_DOUBLE_EQ(m(1, 0), 2);
    // 1·4 − 3·2 = −2; non-zero, so the inverse taken below exists.
    EXPECT_DOUBLE_EQ(m.Determinant(), -2);

    SquareMatrix<double, 2> identity;
    identity.SetIdentity();
    // Multiplying by the identity gives m from either side, so this does not pin down the operand
    // order.
    identity.Multiply(m);
    for (int k = 0; k < 4; k++) EXPECT_EQ(identity.coefficients[k], m.coefficients[k]);

    const SquareMatrix<double, 2> product = m * m.Inverse();
    EXPECT_NEAR(product(0, 0), 1, 1e-15);
    EXPECT_NEAR(product(1, 1), 1, 1e-15);
    EXPECT_NEAR(product(0, 1), 0, 1e-15);
    EXPECT_NEAR(product(1, 0), 0, 1e-15);

    // Both operands are also the destination, so no coefficient may be overwritten while still
    // needed. The first is 1·1 + 3·2 = 7.
    m *= m;
    const double squared[4] = {7, 10, 15, 22};
    for (int k = 0; k < 4; k++) EXPECT_EQ(m.coefficients[k], squared[k]);

    const Point<double, 2> v = m * Point<double, 2>(1, 1); // rows (7, 15) and (10, 22)
    EXPECT_DOUBLE_EQ(v[0], 22);
    EXPECT_DOUBLE_EQ(v[1], 32);
    const SquareMatrix<double, 2> scaled = m * 0.5;
    EXPECT_DOUBLE_EQ(scaled(1, 1), 11);
}

TEST(Geometry, UnsignedCharProductWrapsModulo256)
{
    SquareMatrix<unsigned char, 3> m;
    // Each term 16·16 = 256 is already 0 modulo 256, so reducing per term or after the sum agrees.
    for (int k = 0; k < 9; k++) m.coefficients[k] = 16;
    m *= m; // every coefficient 3·256 = 768 ≡ 0
    for (int k = 0; k < 9; k++) EXPECT_EQ(m.coefficients[k], 0);
}
