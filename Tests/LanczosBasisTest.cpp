// The in-place products of the Lanczos basis against plain products.
#include <gtest/gtest.h>

#include <omp.h>

#include <Eigen/Core>

#include "Valdor/LanczosBasis"

// V(:, 0 … c−1) = V·Y over slices of rows: a last slice shorter than the others, a product that keeps
// every column and one that keeps a few, on one thread and on several; the columns beyond c stay.
TEST(LanczosBasis, RotationInPlaceIsTheProduct)
{
    const int original = omp_get_max_threads();
    struct Case
    {
        Eigen::Index rows, columns, kept;
    };
    for (const Case c : {Case{2500, 30, 12}, Case{1024, 8, 8}, Case{300, 40, 1}, Case{140000, 3, 2}})
        for (int threads : {1, 4})
        {
            const Eigen::MatrixXd V = Eigen::MatrixXd::Random(c.rows, c.columns),
                                  Y = Eigen::MatrixXd::Random(c.columns, c.kept);
            Eigen::MatrixXd rotated = V;
            omp_set_num_threads(threads);
            Valdor::Internal::RotateInPlace(rotated, Y);
            const Eigen::MatrixXd expected = V * Y;
            EXPECT_LE((rotated.leftCols(c.kept) - expected).cwiseAbs().maxCoeff(), 1e-12 * c.columns)
                << c.rows << " x " << c.columns << " → " << c.kept << ", " << threads << " threads";
            EXPECT_EQ(rotated.rightCols(c.columns - c.kept), V.rightCols(c.columns - c.kept));
        }
    omp_set_num_threads(original);
}
