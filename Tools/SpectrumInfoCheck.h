// How well the eigenpairs of a spectrum file solve S φ = λ M φ for the matrices of their mesh, and
// whether they are all the eigenpairs below the largest of them.
#pragma once

#include <algorithm>
#include <vector>

#include <Eigen/Core>

#include "Valdor/Certificate"
#include "Valdor/IndefiniteFactor"
#include "Valdor/SpectrumFile"
#include "Valdor/UnitAreaMatrices"

namespace SpectrumInfo
{
using Valdor::SpectrumData;

/// Per checked pair: the relative residual and the largest deviation from M-orthonormality; and the
/// count of eigenvalues below a shift placed above the last checked pair, against the file's values
/// (and, when the mesh has more there, the same below the cluster of the last checked eigenvalue).
struct PairChecks
{
    std::vector<double> residuals;
    std::vector<double> orthonormality;
    Valdor::CountCheck count;

    /// Every eigenvalue below the shift is in the file, copies of the last checked one aside.
    bool Complete() const { return count.Closes(); }
};

/// Checks the first `count` pairs of `data` (ascending eigenvalues, vectors of m entries) against the
/// matrices of their mesh (over the n ≤ m vertices in use; the entries at the other vertices take no
/// part). Residual k is ‖Sφ − λMφ‖ / ((|λ| + 4π)·‖Mφ‖ + ‖Sφ‖), 0 when φ = 0; orthonormality k is
/// max over j < count of |φ_kᵀ M φ_j − δ_kj|.
///
/// The 4π, the mean gap between eigenvalues of a surface of area 1 (Weyl's law λ_k ≈ 4πk), keeps
/// the residual of the constant pair meaningful: there λ and Sφ are both rounding noise, and the
/// plain ratio ‖Sφ − λMφ‖ / (|λ|·‖Mφ‖ + ‖Sφ‖) of two noises is of order 1 for a correct pair.
inline PairChecks CheckPairs(const SpectrumData& data, size_t count, const Valdor::UnitAreaMatrices& matrices)
{
    const Eigen::Index n = static_cast<Eigen::Index>(matrices.Size()), p = static_cast<Eigen::Index>(count);
    Valdor::EigenPairs pairs{Eigen::VectorXd(p), Eigen::MatrixXd(n, p)};
    for (Eigen::Index k = 0; k < p; k++)
    {
        pairs.values[k] = data.eigenvalues[static_cast<size_t>(k)];
        matrices.FromMesh(data.Vector(static_cast<size_t>(k)), pairs.vectors.col(k).data());
    }
    const Valdor::PairAccuracy accuracy = Valdor::MeasureAccuracy(matrices.S, matrices.M, pairs);

    PairChecks checks{accuracy.residuals, accuracy.orthonormality, Valdor::CountCheck()};
    if (count == 0) return checks;
    const Eigen::Map<const Eigen::VectorXd> all(data.eigenvalues.data(),
                                                static_cast<Eigen::Index>(data.pairCount));
    checks.count = Valdor::CheckCount(
        all, p,
        [&](double shift)
        { return IndefiniteFactor(Valdor::ShiftedMatrix(matrices.S, matrices.M, shift)).NegativeCount(); });
    return checks;
}
} // namespace SpectrumInfo
