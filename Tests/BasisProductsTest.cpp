// The slice-by-slice products of a tall basis against plain products, on one thread and on several.
#include <gtest/gtest.h>

#include <omp.h>

#include <Eigen/Core>

#include "Valdor/BasisProducts"
#include "Valdor/SerialSection"

namespace
{
struct Shape
{
    Eigen::Index rows, columns, kept;
};
// A last slice shorter than the others, a product that keeps every column and one that keeps a few, and
// a basis of more slices than threads.
const Shape Shapes[] = {{2500, 30, 12}, {1024, 8, 8}, {300, 40, 1}, {140000, 3, 2}};
} // namespace

// V(:, 0 … c−1) = V(:, 0 … k−1)·Y over slices of rows; the columns from c on stay.
TEST(BasisProducts, RotationInPlaceIsTheProduct)
{
    const int original = omp_get_max_threads();
    for (const Shape c : Shapes)
        for (int threads : {1, 4})
            for (const Eigen::Index k : {c.columns, std::max(c.kept, c.columns - 2)})
            {
                const Eigen::MatrixXd V = Eigen::MatrixXd::Random(c.rows, c.columns),
                                      Y = Eigen::MatrixXd::Random(k, c.kept);
                Eigen::MatrixXd rotated = V;
                omp_set_num_threads(threads);
                Valdor::Internal::RotateInPlace(rotated, Y);
                const Eigen::MatrixXd expected = V.leftCols(k) * Y;
                EXPECT_LE((rotated.leftCols(c.kept) - expected).cwiseAbs().maxCoeff(), 1e-12 * c.columns)
                    << c.rows << " x " << c.columns << " → " << c.kept << ", " << threads << " threads";
                EXPECT_EQ(rotated.rightCols(c.columns - c.kept), V.rightCols(c.columns - c.kept));
            }
    omp_set_num_threads(original);
}

// Aᵀ B and B − A C agree with the plain products, and have the same bits on 1 and 4 threads (the kernel
// of each slice on one thread, as the iteration runs them).
TEST(BasisProducts, InnerProductsAndUpdatesAreThreadIndependent)
{
    const Valdor::OneThreadBlas blas;
    const int original = omp_get_max_threads();
    for (const Shape c : Shapes)
    {
        const Eigen::MatrixXd A = Eigen::MatrixXd::Random(c.rows, c.columns),
                              B = Eigen::MatrixXd::Random(c.rows, c.kept),
                              C = Eigen::MatrixXd::Random(c.columns, c.kept);
        Eigen::MatrixXd sums, products[2], updated[2];
        for (int t = 0; t < 2; t++)
        {
            omp_set_num_threads(t == 0 ? 1 : 4);
            products[t] = Valdor::Internal::InnerProducts(A, B, sums);
            updated[t] = B;
            Valdor::Internal::SubtractProduct(A, C, updated[t]);
        }
        const Eigen::MatrixXd plain = A.transpose() * B;
        EXPECT_LE((products[0] - plain).cwiseAbs().maxCoeff(), 1e-12 * c.rows)
            << c.rows << " x " << c.columns;
        EXPECT_LE((updated[0] - (B - A * C)).cwiseAbs().maxCoeff(), 1e-12 * c.columns);
        EXPECT_EQ(products[0], products[1])
            << c.rows << " x " << c.columns << " diff " << (products[0] - products[1]).cwiseAbs().maxCoeff();
        EXPECT_EQ(updated[0], updated[1]);
    }
    omp_set_num_threads(original);
}

// The passes that take several blocks at once: the stacked inner products and the subtraction of several
// products give the bits of one product at a time, and the two rotations of Cholesky QR with their Gram
// matrix agree with the plain products; all of them alike on 1 and 4 threads.
TEST(BasisProducts, FusedPassesAreThePlainProducts)
{
    const Valdor::OneThreadBlas blas;
    const int original = omp_get_max_threads();
    for (const Shape c : Shapes)
    {
        const Eigen::MatrixXd A = Eigen::MatrixXd::Random(c.rows, c.columns),
                              D = Eigen::MatrixXd::Random(c.rows, 2),
                              W = Eigen::MatrixXd::Random(c.rows, c.kept),
                              MW = Eigen::MatrixXd::Random(c.rows, c.kept),
                              T = Eigen::MatrixXd::Random(c.kept, c.kept),
                              T2 = Eigen::MatrixXd::Random(c.kept, c.kept);
        Eigen::MatrixXd sums, stacked[2], updated[2], gram[2], rotatedM[2], target[2];
        for (int t = 0; t < 2; t++)
        {
            omp_set_num_threads(t == 0 ? 1 : 4);
            stacked[t] = Valdor::Internal::InnerProducts({D, A.leftCols(c.kept), A}, MW, sums);
            Eigen::MatrixXd C(2 + c.columns, c.kept);
            C << stacked[t].topRows(2), stacked[t].bottomRows(c.columns);
            updated[t] = W;
            Valdor::Internal::SubtractProducts({D, A}, C, updated[t]);
            gram[t] = Valdor::Internal::RotatedGram(W, MW, T, sums);
            rotatedM[t] = MW;
            target[t].resize(c.rows, c.kept);
            Valdor::Internal::RotateTwiceInto(W, rotatedM[t], T, T2, target[t]);
        }
        const std::string shape = std::to_string(c.rows) + " x " + std::to_string(c.columns);
        EXPECT_EQ(stacked[0].topRows(2), Valdor::Internal::InnerProducts(D, MW, sums)) << shape;
        EXPECT_EQ(stacked[0].bottomRows(c.columns), Valdor::Internal::InnerProducts(A, MW, sums)) << shape;
        Eigen::MatrixXd oneByOne = W;
        Valdor::Internal::SubtractProduct(D, stacked[0].topRows(2), oneByOne);
        Valdor::Internal::SubtractProduct(A, stacked[0].bottomRows(c.columns), oneByOne);
        EXPECT_EQ(updated[0], oneByOne) << shape;
        const double scale = 1e-12 * c.rows;
        EXPECT_LE((gram[0] - (W * T).transpose() * (MW * T)).cwiseAbs().maxCoeff(), scale * c.kept) << shape;
        EXPECT_LE((target[0] - W * T * T2).cwiseAbs().maxCoeff(), 1e-11 * c.kept) << shape;
        EXPECT_LE((rotatedM[0] - MW * T * T2).cwiseAbs().maxCoeff(), 1e-11 * c.kept) << shape;
        for (const auto* pair : {stacked, updated, gram, rotatedM, target})
            EXPECT_EQ(pair[0], pair[1]) << shape;
    }
    omp_set_num_threads(original);
}
