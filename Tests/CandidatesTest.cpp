// The gathering of the first k candidate pairs in the place of the found vectors: the same pairs as a
// gathering into a matrix of their own, and the found vectors back unchanged for a completion round.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <Eigen/Core>

#include "Valdor/Candidates"

namespace
{
struct GatherCase
{
    const char* name;
    std::vector<double> foundValues; // in the found vectors' order
    std::vector<double> exactValues; // of one exact part over every row
    Eigen::Index k;
};

Valdor::EigenPairs RandomPairs(const std::vector<double>& values, Eigen::Index n)
{
    Valdor::EigenPairs pairs{Eigen::VectorXd(static_cast<Eigen::Index>(values.size())),
                             Eigen::MatrixXd::Random(n, static_cast<Eigen::Index>(values.size()))};
    for (size_t j = 0; j < values.size(); j++) pairs.values[static_cast<Eigen::Index>(j)] = values[j];
    return pairs;
}
} // namespace

TEST(Candidates, GatheringInPlaceGivesTheGatheredPairsAndRestoresTheFoundVectors)
{
    // Rows over several slices of the permutation; orders that make long cycles, exact pairs between
    // and before found ones, found vectors left over after the k, none left over, and no exact pair.
    const Eigen::Index n = 2 * Valdor::Internal::PermutedRows + 77;
    const std::vector<GatherCase> cases{
        {"constant first, found in order", {1, 2, 3, 4, 5, 6, 7, 8}, {0}, 6},
        {"found out of order, exact between", {5, 1, 9, 3, 7, 2, 8}, {0, 4.5}, 7},
        {"every found vector among the k", {3, 1, 2}, {0, 2.5}, 5},
        {"no exact pair", {4, 3, 2, 1}, {}, 3},
        {"exact pairs only among the k", {7, 8}, {0, 1, 2}, 3},
    };
    std::vector<int> rows(static_cast<size_t>(n));
    std::iota(rows.begin(), rows.end(), 0);
    for (const GatherCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Valdor::EigenPairs found = RandomPairs(c.foundValues, n);
        const Valdor::EigenPairs original = found;
        std::vector<Valdor::PartPairs> exact;
        if (!c.exactValues.empty()) exact.push_back({rows, RandomPairs(c.exactValues, n)});
        const std::vector<Valdor::Internal::Candidate> candidates =
            Valdor::Internal::SortedCandidates(exact, found);
        const Valdor::EigenPairs copied = Valdor::Internal::Gather(candidates, c.k, exact, rows, found, n);

        Valdor::Internal::GatheredInPlace gathered(candidates, c.k, exact, rows, found);
        EXPECT_EQ(gathered.pairs.values, copied.values);
        EXPECT_EQ(gathered.pairs.vectors, copied.vectors);
        EXPECT_EQ(found.vectors.size(), 0);

        gathered.Restore(found);
        EXPECT_EQ(found.values, original.values);
        EXPECT_EQ(found.vectors, original.vectors);
    }
}
