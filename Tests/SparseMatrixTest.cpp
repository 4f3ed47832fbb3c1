// Row storage, transpose, product and matrix-vector product of the row-list sparse matrix.
#include <gtest/gtest.h>

#include "DeathTestText.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Valdor/SparseMatrix"

namespace
{
using Matrix = SparseMatrix<double, int>;
using Row = std::vector<std::pair<int, double>>;
using Dense = std::vector<std::vector<double>>;

// Each row gets its size before its entries are written, because a row has no storage until then.
// Order and repeated columns go in exactly as given. Matrix cannot be copied, so the return relies
// on its move constructor or on elision.
Matrix FromRows(const std::vector<Row>& rows)
{
    Matrix matrix;
    matrix.Resize(rows.size());
    for (size_t i = 0; i < rows.size(); i++)
    {
        matrix.SetRowSize(i, rows[i].size());
        for (size_t k = 0; k < rows[i].size(); k++)
            matrix[i][k].column = rows[i][k].first, matrix[i][k].value = rows[i][k].second;
    }
    return matrix;
}

// Keeps stored order and repeated columns, so comparing the result also checks the layout of a
// row, which ToDense cannot show.
std::vector<Row> ToRows(const Matrix& matrix)
{
    std::vector<Row> rows(matrix.RowCount());
    for (size_t i = 0; i < matrix.RowCount(); i++)
        for (const MatrixEntry<double, int>* e = matrix.RowBegin(i); e != matrix.RowEnd(i); ++e)
            rows[i].push_back({e->column, e->value});
    return rows;
}

// Repeated columns within a row are summed into one cell. `columns` must exceed the largest stored
// column, since the index is not checked here.
Dense ToDense(const Matrix& matrix, size_t columns)
{
    Dense dense(matrix.RowCount(), std::vector<double>(columns, 0.0));
    for (size_t i = 0; i < matrix.RowCount(); i++)
        for (size_t k = 0; k < matrix.RowSize(i); k++) dense[i][matrix[i][k].column] += matrix[i][k].value;
    return dense;
}

// rows × columns with about `perRow` entries per row, some columns repeated within a row.
Matrix RandomMatrix(size_t rows, int columns, int perRow, unsigned seed)
{
    // A fixed seed repeats the same entries on each run, but the standard distributions may differ
    // between library implementations, so tests must not rely on particular values.
    std::mt19937 random(seed);
    std::vector<Row> entries(rows);
    for (Row& row : entries)
    {
        // Uniform on 0 to 2 * perRow, which averages perRow and also produces empty rows; perRow =
        // 8 gives 0 to 16 entries.
        const int count = std::uniform_int_distribution<int>(0, 2 * perRow)(random);
        for (int k = 0; k < count; k++)
            row.push_back({std::uniform_int_distribution<int>(0, columns - 1)(random),
                           std::uniform_real_distribution<double>(-1, 1)(random)});
    }
    return FromRows(entries);
}

TEST(SparseMatrix, EntriesArePackedAndMatricesMoveOnly)
{
    using Entry = MatrixEntry<double, int>;
    // The double follows the 4-byte int directly; natural alignment on common 64-bit platforms
    // would move it to offset 8.
    EXPECT_EQ(offsetof(Entry, value), 4u);
    // 3 entries of 4 + 8 bytes make 36; padded to 16 bytes each they would take 48.
    EXPECT_EQ(sizeof(MatrixEntry<double, int>[3]), 36u);
    EXPECT_FALSE(std::is_copy_constructible_v<Matrix>);
    EXPECT_FALSE(std::is_copy_assignable_v<Matrix>);
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<Matrix>);
    EXPECT_TRUE(std::is_nothrow_move_assignable_v<Matrix>);
}

TEST(SparseMatrix, RowsAreSizedZeroFilledAndResizedKeepingLeadingEntries)
{
    Matrix matrix;
    EXPECT_EQ(matrix.RowCount(), 0u);
    EXPECT_EQ(matrix.rowEntries, nullptr);
    matrix.Resize(3);
    for (size_t i = 0; i < 3; i++)
    {
        EXPECT_EQ(matrix.RowSize(i), 0u);
        // A row of size 0 is a null pointer, not an empty allocation.
        EXPECT_EQ(matrix[i], nullptr);
    }

    matrix.SetRowSize(1, 4);
    for (size_t k = 0; k < 4; k++) EXPECT_EQ(ToRows(matrix)[1][k], std::make_pair(0, 0.0));
    // Distinct values, {10, 0.5} to {13, 3.5}, let the checks below tell kept entries from
    // zero-filled ones.
    for (int k = 0; k < 4; k++) matrix[1][k].column = k + 10, matrix[1][k].value = k + 0.5;

    // Growing from 4 to 6 keeps the four entries and zero-fills the two new ones.
    matrix.ResetRowSize(1, 6);
    EXPECT_EQ(ToRows(matrix)[1], (Row{{10, 0.5}, {11, 1.5}, {12, 2.5}, {13, 3.5}, {0, 0.0}, {0, 0.0}}));
    matrix.ResetRowSize(1, 2);
    EXPECT_EQ(ToRows(matrix)[1], (Row{{10, 0.5}, {11, 1.5}}));
    // Row 0 was never sized, so this covers resizing from a null row.
    matrix.ResetRowSize(0, 2);
    EXPECT_EQ(ToRows(matrix)[0], (Row{{0, 0.0}, {0, 0.0}}));

    // Unlike ResetRowSize, SetRowSize discards the old contents: {10, 0.5} and {11, 1.5} do not
    // survive.
    matrix.SetRowSize(1, 3);
    EXPECT_EQ(ToRows(matrix)[1], (Row{{0, 0.0}, {0, 0.0}, {0, 0.0}}));
    matrix.SetRowSize(1, 0);
    EXPECT_EQ(matrix[1], nullptr);
    EXPECT_EQ(matrix.RowBegin(1), matrix.RowEnd(1));
    matrix.ResetRowSize(0, 0);
    EXPECT_EQ(matrix[0], nullptr);

    matrix.Resize(0);
    EXPECT_EQ(matrix.RowCount(), 0u);
    EXPECT_EQ(matrix.rowEntries, nullptr);
    EXPECT_EQ(matrix.rowSizes, nullptr);
}

TEST(SparseMatrix, MovingHandsTheRowsOverAndEmptiesTheSource)
{
    Matrix source = FromRows({{{1, 2.0}}, {{0, 3.0}, {1, 4.0}}});
    // Taken before the move: finding the same address in the new matrix proves that the row was
    // handed over, not copied.
    const MatrixEntry<double, int>* firstRow = source[0];
    Matrix moved(std::move(source));
    EXPECT_EQ(source.RowCount(), 0u);
    EXPECT_EQ(source.rowEntries, nullptr);
    EXPECT_EQ(moved[0], firstRow);

    // The target starts with more rows than the source and one filled row, so leftovers of its old
    // contents would show in the comparison.
    Matrix target = FromRows({{{0, 9.0}}, {}, {}});
    target = std::move(moved);
    EXPECT_EQ(moved.RowCount(), 0u);
    EXPECT_EQ(moved.rowSizes, nullptr);
    EXPECT_EQ(ToRows(target), (std::vector<Row>{{{1, 2.0}}, {{0, 3.0}, {1, 4.0}}}));
}

TEST(SparseMatrix, TransposeHasOneRowPerColumnInSourceRowOrder)
{
    // The largest column is 4, so the transpose has 5 rows whatever the source's row count;
    // row 1 holds column 3 twice, which gives two entries.
    const Matrix matrix = FromRows({{{4, 1.0}, {0, 2.0}}, {{3, 3.0}, {0, 4.0}, {3, 5.0}}, {}, {}, {}, {}});
    EXPECT_EQ(ToRows(matrix.Transpose()),
              (std::vector<Row>{{{0, 2.0}, {1, 4.0}}, {}, {}, {{1, 3.0}, {1, 5.0}}, {{0, 1.0}}}));
    // The function is applied to each value on the way: 2 and 4 in column 0 become -4 and -8,
    // while the positions stay the same.
    EXPECT_EQ(ToRows(matrix.Transpose([](const double& v) { return -2 * v; }))[0],
              (Row{{0, -4.0}, {1, -8.0}}));
    // Without entries there is no largest column, so the two empty rows transpose to no rows at
    // all.
    EXPECT_EQ(FromRows({{}, {}}).Transpose().RowCount(), 0u);

    // A large matrix, counted from many threads: the transpose is the dense transpose, rows ascending.
    const Matrix large = RandomMatrix(3000, 500, 8, 7);
    const Matrix transposed = large.Transpose();
    const Dense dense = ToDense(large, 500), denseTransposed = ToDense(transposed, 3000);
    ASSERT_EQ(transposed.RowCount(), large.ColumnCount());
    for (size_t i = 0; i < transposed.RowCount(); i++)
    {
        // Exact equality holds only if repeated entries are summed in the same order on both
        // sides; three or more added in another order could round differently.
        for (size_t j = 0; j < 3000; j++) ASSERT_EQ(denseTransposed[i][j], dense[j][i]);
        for (size_t k = 1; k < transposed.RowSize(i); k++)
            ASSERT_LE(transposed[i][k - 1].column, transposed[i][k].column);
    }
}

TEST(SparseMatrix, ProductMatchesTheDenseProductAndKeepsCancelledEntries)
{
    // B may have more rows than A has columns.
    const Matrix a = RandomMatrix(400, 300, 6, 1), b = RandomMatrix(350, 200, 6, 2);
    const Matrix product = a * b;
    ASSERT_EQ(product.RowCount(), 400u);
    const Dense denseA = ToDense(a, 300), denseB = ToDense(b, 200), denseP = ToDense(product, 200);
    for (size_t i = 0; i < 400; i++)
    {
        // Marks the columns that row i of the product can reach through stored entries, whatever
        // their values, so sums that cancel to zero count too.
        std::vector<bool> reached(200, false);
        for (size_t k = 0; k < a.RowSize(i); k++)
            for (size_t l = 0; l < b.RowSize(a[i][k].column); l++)
                reached[b[a[i][k].column][l].column] = true;
        size_t distinct = 0;
        for (size_t j = 0; j < 200; j++)
        {
            double expected = 0;
            // Stops at A's 300 columns; rows 300 to 349 of B are never reached.
            for (size_t k = 0; k < 300; k++) expected += denseA[i][k] * denseB[k][j];
            ASSERT_NEAR(denseP[i][j], expected, 1e-12);
            distinct += reached[j];
        }
        ASSERT_EQ(product.RowSize(i), distinct) << "every column reached, once";
    }

    // 1 * 1 + 1 * (-1) = 0, yet the entry for column 0 remains stored with value 0.
    const Matrix cancelling = FromRows({{{0, 1.0}, {1, 1.0}}}) * FromRows({{{0, 1.0}}, {{0, -1.0}}});
    EXPECT_EQ(ToRows(cancelling), (std::vector<Row>{{{0, 0.0}}}));
}

TEST(SparseMatrix, ProductAcceptsARightFactorWithEnoughRows)
{
    const Matrix a = FromRows({{{9, 2.0}}});
    Matrix b;
    // Column 9 in `a` needs a row 9 here, so 10 rows are just enough. Rows 0 to 8 stay empty, and
    // the single product is 2 * 5 = 10 in column 3.
    b.Resize(10);
    b.SetRowSize(9, 1);
    b[9][0].column = 3, b[9][0].value = 5.0;
    EXPECT_EQ(ToRows(a * b), (std::vector<Row>{{{3, 10.0}}}));
}

TEST(SparseMatrix, MultiplyVectorHonoursNegateAndAccumulateFlags)
{
    const Matrix matrix = RandomMatrix(1000, 800, 4, 3);
    const Dense dense = ToDense(matrix, 800);
    std::vector<double> in(800);
    for (size_t j = 0; j < in.size(); j++) in[j] = 0.25 * j - 7;

    struct Case
    {
        int flags;
        double sign;
        bool accumulate;
    };
    for (const Case& c :
         {Case{0, 1, false}, Case{Matrix::AccumulateFlag, 1, true}, Case{Matrix::NegateFlag, -1, false},
          Case{Matrix::NegateFlag | Matrix::AccumulateFlag, -1, true}})
    {
        // The prefill of 3 exposes both mistakes: adding when the flag is absent, and overwriting
        // when it is set. With both flags, a row sum of 5 must give -5 + 3 = -2.
        std::vector<double> out(1000, 3.0);
        matrix.MultiplyVector(in.data(), out.data(), c.flags);
        for (size_t i = 0; i < 1000; i++)
        {
            double expected = 0;
            for (size_t j = 0; j < 800; j++) expected += dense[i][j] * in[j];
            ASSERT_NEAR(out[i], c.sign * expected + (c.accumulate ? 3.0 : 0.0), 1e-9) << "flags " << c.flags;
        }
    }
}

class SparseMatrixDeathTest : public ::testing::Test
{
protected:
    // The threadsafe style runs the test binary afresh for each death test, because a plain fork
    // would carry over only the calling thread and could leave locks held.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SparseMatrixDeathTest, RowOutOfBoundsEndsTheProcess)
{
    Matrix matrix;
    matrix.Resize(3);
    // Row 3 is the first index past the end of 3 rows, so this pins the boundary itself.
    EXPECT_EXIT(Handled([&] { matrix.SetRowSize(3, 1); }), ::testing::ExitedWithCode(2),
                Exactly("[ERROR] SparseMatrix::SetRowSize: Row is out of bounds: 0 <= 3 < 3\n"));
    EXPECT_EXIT(Handled([&] { matrix.ResetRowSize(7, 1); }), ::testing::ExitedWithCode(2),
                Exactly("[ERROR] SparseMatrix::ResetRowSize: Row is out of bounds: 0 <= 7 < 3\n"));
}

TEST_F(SparseMatrixDeathTest, ProductWithTooFewRowsEndsTheProcess)
{
    // The largest column, 9, makes this 2 x 10, while `b` has 9 rows and largest column 4, hence 9
    // x 5; row 9 of `b` is what the product lacks.
    const Matrix a = FromRows({{{9, 1.0}}, {{2, 1.0}}});
    const Matrix b = FromRows({{}, {}, {}, {}, {}, {}, {}, {}, {{4, 1.0}}});
    EXPECT_EXIT(
        Handled([&] { a* b; }), ::testing::ExitedWithCode(2),
        Exactly(
            "[Error] SparseMatrix::operator *: Matrix sizes do not support multiplication 2 x 10 * 9 x 5\n"));
}

TEST_F(SparseMatrixDeathTest, FailedAllocationEndsTheProcessWithAMessage)
{
    Matrix matrix;
    matrix.Resize(1);
    // The item count is left open because it depends on the width of size_t; 12 bytes is the
    // packed entry size.
    const std::string message = "^\\[ERROR\\] SparseMatrix: Failed to allocate [0-9]+ items of 12 bytes\n$";
    // SIZE_MAX / 4 entries of 12 bytes exceed what size_t can hold. The statement runs in a child
    // process, so the matrix here keeps its one empty row for the checks that follow.
    EXPECT_EXIT(Handled([&] { matrix.SetRowSize(0, SIZE_MAX / 4); }), ::testing::ExitedWithCode(2), message);
    EXPECT_EXIT(Handled([&] { matrix.ResetRowSize(0, SIZE_MAX / 4); }), ::testing::ExitedWithCode(2),
                message);
    // Resize allocates the per-row arrays rather than entries, so the message speaks of 8-byte
    // items.
    EXPECT_EXIT(Handled([&] { matrix.Resize(SIZE_MAX / 4); }), ::testing::ExitedWithCode(2),
                "^\\[ERROR\\] SparseMatrix: Failed to allocate [0-9]+ items of 8 bytes\n$");
#if !defined(__SANITIZE_ADDRESS__)
    // A size that fits size_t but no allocator can serve: malloc itself returns null.
    EXPECT_EXIT(Handled([&] { matrix.SetRowSize(0, SIZE_MAX / 2 / 12); }), ::testing::ExitedWithCode(2),
                message);
#endif
}
} // namespace
