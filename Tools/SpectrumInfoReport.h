// The summary of a spectrum file on standard output, as plain text, CSV or JSON.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "JsonText.h"

#include "SpectrumInfoCheck.h"
#include "Valdor/SpectrumFile"

namespace SpectrumInfo
{
/// What the summary reports besides the file itself.
struct Summary
{
    std::string spectrumPath;
    size_t shown = 0;     ///< the eigenpairs listed: the first `shown` of the file
    std::string meshPath; ///< empty when no mesh was checked
    bool lumped = false;  ///< the check used the lumped mass matrix
    PairChecks checks;    ///< one entry per listed pair when a mesh was checked
};

namespace Internal
{
// The largest value and its index; a NaN counts as the largest, so it cannot hide.
inline std::pair<double, size_t> Largest(const std::vector<double>& values)
{
    std::pair<double, size_t> largest(0.0, 0);
    for (size_t k = 0; k < values.size(); k++)
        if (std::isnan(values[k]) || (!std::isnan(largest.first) && values[k] > largest.first))
        {
            largest = {values[k], k};
            if (std::isnan(values[k])) break;
        }
    return largest;
}

inline void PrintJsonArray(const char* key, const double* values, size_t count)
{
    std::printf(",\n  \"%s\": [", key);
    for (size_t k = 0; k < count; k++)
    {
        if (k) std::printf(", ");
        JsonText::PrintNumber(values[k]);
    }
    std::printf("]");
}
} // namespace Internal

/// Plain text: the counts, the check's worst pairs, then one line per listed pair.
inline void PrintText(const SpectrumData& data, const Summary& summary)
{
    const bool checked = !summary.meshPath.empty();
    std::printf("Spectrum file: %s\nEigenpairs: %u\nVertices: %u\n", summary.spectrumPath.c_str(),
                data.pairCount, data.vectorLength);
    if (checked)
    {
        const auto residual = Internal::Largest(summary.checks.residuals);
        const auto deviation = Internal::Largest(summary.checks.orthonormality);
        std::printf("Mesh: %s (%s mass)\n", summary.meshPath.c_str(),
                    summary.lumped ? "lumped" : "consistent");
        std::printf("Largest residual: %.3e (pair %zu)\n", residual.first, residual.second);
        std::printf("Largest orthonormality deviation: %.3e (pair %zu)\n", deviation.first, deviation.second);
        const Valdor::CountCheck& c = summary.checks.count;
        std::printf("Eigenvalues below %.17g: %zu, in the file: %zu\n", c.shift, c.eigenvaluesBelow,
                    c.valuesBelow);
        if (c.lowCounted)
            std::printf("Eigenvalues below %.17g: %zu, in the file: %zu (%s)\n", c.lowShift,
                        c.eigenvaluesBelowLow, c.valuesBelowLow,
                        c.Closes() ? "the rest are copies of the last" : "incomplete");
    }
    std::printf("Eigenvalues: %zu of %u\n", summary.shown, data.pairCount);
    std::printf(checked ? "%6s  %24s  %10s  %14s\n" : "%6s  %24s\n", "k", "eigenvalue", "residual",
                "orthonormality");
    for (size_t k = 0; k < summary.shown; k++)
        if (checked)
            std::printf("%6zu  %24.17g  %10.3e  %14.3e\n", k, data.eigenvalues[k],
                        summary.checks.residuals[k], summary.checks.orthonormality[k]);
        else
            std::printf("%6zu  %24.17g\n", k, data.eigenvalues[k]);
}

/// CSV: a header line, then one row per listed pair with full precision.
inline void PrintCsv(const SpectrumData& data, const Summary& summary)
{
    const bool checked = !summary.meshPath.empty();
    std::printf(checked ? "k,eigenvalue,residual,orthonormality\n" : "k,eigenvalue\n");
    for (size_t k = 0; k < summary.shown; k++)
        if (checked)
            std::printf("%zu,%.17g,%.17g,%.17g\n", k, data.eigenvalues[k], summary.checks.residuals[k],
                        summary.checks.orthonormality[k]);
        else
            std::printf("%zu,%.17g\n", k, data.eigenvalues[k]);
}

/// JSON: one object with the counts, the listed eigenvalues and, after a check, its arrays.
inline void PrintJson(const SpectrumData& data, const Summary& summary)
{
    std::printf("{\n  \"file\": ");
    JsonText::PrintString(summary.spectrumPath);
    std::printf(",\n  \"eigenpairs\": %u,\n  \"vertices\": %u,\n  \"shown\": %zu", data.pairCount,
                data.vectorLength, summary.shown);
    Internal::PrintJsonArray("eigenvalues", data.eigenvalues.data(), summary.shown);
    if (!summary.meshPath.empty())
    {
        std::printf(",\n  \"mesh\": ");
        JsonText::PrintString(summary.meshPath);
        std::printf(",\n  \"mass\": \"%s\"", summary.lumped ? "lumped" : "consistent");
        Internal::PrintJsonArray("residuals", summary.checks.residuals.data(), summary.shown);
        Internal::PrintJsonArray("orthonormality", summary.checks.orthonormality.data(), summary.shown);
        std::printf(",\n  \"shift\": ");
        JsonText::PrintNumber(summary.checks.count.shift);
        std::printf(
            ",\n  \"eigenvalues_below_shift\": %zu,\n  \"pairs_below_shift\": %zu,\n  \"complete\": %s",
            summary.checks.count.eigenvaluesBelow, summary.checks.count.valuesBelow,
            summary.checks.Complete() ? "true" : "false");
    }
    std::printf("\n}\n");
}
} // namespace SpectrumInfo
