// A standalone SVG plot of the eigenvalues λ_k against k, with Weyl's line 4πk for area 1.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace SpectrumInfo
{
namespace Internal
{
// A step of 1, 2 or 5 times a power of ten that cuts range into about `ticks` pieces.
inline double NiceStep(double range, int ticks)
{
    const double raw = range / ticks, power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    return (fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10) * power;
}

// Maps [low, high] onto [from, to].
struct Axis
{
    double low, high, from, to;
    double operator()(double v) const { return from + (v - low) / (high - low) * (to - from); }
};

// The multiples of step from low to high; none when the range is not a sane multiple of step.
inline std::vector<double> Ticks(const Axis& axis, double step)
{
    std::vector<double> ticks;
    const double pieces = std::round((axis.high - axis.low) / step);
    if (!(pieces >= 1 && pieces <= 100)) return ticks;
    for (int i = 0; i <= int(pieces); i++)
    {
        const double v = axis.low + i * step;
        ticks.push_back(std::abs(v) < step / 2 ? 0.0 : v); // no "-0" or "1e-17" labels
    }
    return ticks;
}
} // namespace Internal

/// Writes the plot of the first `count` eigenvalues; non-finite ones and those beyond ±1e150, which
/// no mesh has and whose range would overflow, are left out. Write errors show in ferror(file).
inline void WriteEigenvaluePlot(std::FILE* file, const double* eigenvalues, size_t count)
{
    const auto plotted = [](double lambda) { return std::abs(lambda) <= 1e150; }; // false for NaN
    using Internal::Axis;
    const double pi = std::acos(-1.0), width = 640, height = 420;
    const double left = 80, right = 20, top = 40, bottom = 60;

    const double lastK = std::max<double>(1.0, double(count) - 1);
    double low = 0, high = 4 * pi * lastK;
    for (size_t k = 0; k < count; k++)
        if (plotted(eigenvalues[k]))
            low = std::min(low, eigenvalues[k]), high = std::max(high, eigenvalues[k]);
    const double xStep = Internal::NiceStep(lastK, 8), yStep = Internal::NiceStep(high - low, 6);
    // Rounding noise (λ₀ = −1e−13) must not open another tick interval.
    const double slack = 1e-6;
    const Axis x{0, std::ceil(lastK / xStep - slack) * xStep, left, width - right};
    const Axis y{std::floor(low / yStep + slack) * yStep, std::ceil(high / yStep - slack) * yStep,
                 height - bottom, top};

    std::fprintf(
        file,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%g\" height=\"%g\" viewBox=\"0 0 %g %g\" "
        "font-family=\"sans-serif\" font-size=\"12\">\n"
        "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
        "<text x=\"%g\" y=\"24\" text-anchor=\"middle\" font-size=\"14\">Eigenvalues of the mesh scaled "
        "to area 1</text>\n",
        width, height, width, height, (left + width - right) / 2);

    std::fprintf(file, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
    const std::vector<double> xTicks = Internal::Ticks(x, xStep), yTicks = Internal::Ticks(y, yStep);
    for (double v : xTicks)
        std::fprintf(file, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", x(v), y.from, x(v),
                     y.to);
    for (double v : yTicks)
        std::fprintf(file, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", x.from, y(v), x.to,
                     y(v));
    std::fprintf(file, "</g>\n<g text-anchor=\"middle\">\n");
    for (double v : xTicks)
        std::fprintf(file, "<text x=\"%.2f\" y=\"%.2f\">%g</text>\n", x(v), y.from + 18, v);
    std::fprintf(file, "</g>\n<g text-anchor=\"end\">\n");
    for (double v : yTicks)
        std::fprintf(file, "<text x=\"%.2f\" y=\"%.2f\">%g</text>\n", x.from - 6, y(v) + 4, v);
    std::fprintf(
        file,
        "</g>\n<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" stroke=\"black\"/>\n"
        "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">k</text>\n"
        "<text x=\"20\" y=\"%.2f\" text-anchor=\"middle\" transform=\"rotate(-90 20 %.2f)\">"
        "\xce\xbb<tspan baseline-shift=\"sub\" font-size=\"9\">k</tspan></text>\n",
        x.from, y.to, x.to - x.from, y.from - y.to, (x.from + x.to) / 2, height - 18, (y.from + y.to) / 2,
        (y.from + y.to) / 2);

    std::fprintf(
        file,
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#888888\" stroke-width=\"1.5\" "
        "stroke-dasharray=\"6 4\"/>\n",
        x(0), y(0), x(lastK), y(4 * pi * lastK));
    const double radius = count > 100 ? 1.5 : 2.5;
    std::fprintf(file, "<g fill=\"#1f4e9c\">\n");
    for (size_t k = 0; k < count; k++)
        if (plotted(eigenvalues[k]))
            std::fprintf(file, "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%g\"/>\n", x(double(k)),
                         y(eigenvalues[k]), radius);
    std::fprintf(
        file,
        "</g>\n<g transform=\"translate(%.2f %.2f)\">\n"
        "<rect width=\"118\" height=\"44\" fill=\"white\" stroke=\"#bbbbbb\"/>\n"
        "<circle cx=\"14\" cy=\"14\" r=\"2.5\" fill=\"#1f4e9c\"/>"
        "<text x=\"28\" y=\"18\">\xce\xbb<tspan baseline-shift=\"sub\" font-size=\"9\">k</tspan></text>\n"
        "<line x1=\"6\" y1=\"31\" x2=\"22\" y2=\"31\" stroke=\"#888888\" stroke-width=\"1.5\" "
        "stroke-dasharray=\"6 4\"/><text x=\"28\" y=\"35\">Weyl: 4\xcf\x80k</text>\n</g>\n</svg>\n",
        x.from + 10, y.to + 10);
}
} // namespace SpectrumInfo
