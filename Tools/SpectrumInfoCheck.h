// How well the eigenpairs of a spectrum file solve S φ = λ M φ for the matrices of their mesh.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "SpectrumInfoFile.h"
#include "Valdor/SparseMatrix"

namespace SpectrumInfo
{
/// Per checked pair: the relative residual and the largest deviation from M-orthonormality.
struct PairChecks
{
    std::vector<double> residuals;
    std::vector<double> orthonormality;
};

/// The mean gap 4π between the eigenvalues of a surface of area 1.
constexpr double WeylGap = 4 * 3.14159265358979323846;

namespace Internal
{
// out = A·in for vectors of length m; rows beyond the matrix (vertices no triangle uses) stay 0.
inline std::vector<double> Product(const SparseMatrix<double, int>& A, const double* in, size_t m)
{
    std::vector<double> out(m, 0.0);
    A.MultiplyVector(in, out.data(), 0);
    return out;
}

inline double Norm(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}
} // namespace Internal

/// Checks the first `count` pairs against stiffness S and mass M (of the mesh scaled to area 1),
/// whose rows must not outnumber the vector length. Residual k is
/// ‖Sφ − λMφ‖ / ((|λ| + 4π)·‖Mφ‖ + ‖Sφ‖), 0 when φ = 0; orthonormality k is
/// max over j < count of |φ_kᵀ M φ_j − δ_kj|.
///
/// The 4π, the mean gap between eigenvalues of a surface of area 1 (Weyl's law λ_k ≈ 4πk), keeps
/// the residual of the constant pair meaningful: there λ and Sφ are both rounding noise, and the
/// plain ratio ‖Sφ − λMφ‖ / (|λ|·‖Mφ‖ + ‖Sφ‖) of two noises is of order 1 for a correct pair.
inline PairChecks CheckPairs(const SpectrumData& data, size_t count, const SparseMatrix<double, int>& S,
                             const SparseMatrix<double, int>& M)
{
    const size_t m = data.vectorLength;
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const Eigen::Index rows = static_cast<Eigen::Index>(count), columns = static_cast<Eigen::Index>(m);
    PairChecks checks;
    RowMajor massProducts(rows, columns); // row k is M φ_k
    for (size_t k = 0; k < count; k++)
    {
        const std::vector<double> Sphi = Internal::Product(S, data.Vector(k), m);
        const std::vector<double> Mphi = Internal::Product(M, data.Vector(k), m);
        const double lambda = data.eigenvalues[k];
        std::vector<double> difference(m);
        for (size_t i = 0; i < m; i++) difference[i] = Sphi[i] - lambda * Mphi[i];
        const double numerator = Internal::Norm(difference);
        const double denominator = (std::abs(lambda) + WeylGap) * Internal::Norm(Mphi) + Internal::Norm(Sphi);
        checks.residuals.push_back(numerator == 0 ? 0.0 : numerator / denominator);
        std::copy(Mphi.begin(), Mphi.end(), massProducts.row(static_cast<Eigen::Index>(k)).data());
    }

    const Eigen::Map<const RowMajor> vectors(data.eigenvectors.data(), rows, columns);
    const Eigen::MatrixXd gram = vectors * massProducts.transpose();
    for (size_t k = 0; k < count; k++)
    {
        double deviation = 0;
        for (size_t j = 0; j < count; j++)
        {
            const double d = std::abs(gram(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) -
                                      (j == k ? 1.0 : 0.0));
            // A NaN must not hide behind std::max.
            deviation = std::isnan(d) || std::isnan(deviation) ? NAN : std::max(deviation, d);
        }
        checks.orthonormality.push_back(deviation);
    }
    return checks;
}
} // namespace SpectrumInfo
