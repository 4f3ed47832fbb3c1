// JSON numbers and strings on standard output, for the tools' --format json.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace JsonText
{
/// A JSON number with 17 significant digits, or null for the values JSON cannot express.
inline void PrintNumber(double value)
{
    if (std::isfinite(value))
        std::printf("%.17g", value);
    else
        std::printf("null");
}

/// A JSON string: quotes and backslashes escaped, control characters as \u escapes.
inline void PrintString(const std::string& text)
{
    std::putchar('"');
    for (unsigned char c : text)
        if (c == '"' || c == '\\')
            std::printf("\\%c", c);
        else if (c < 0x20)
            std::printf("\\u%04x", c);
        else
            std::putchar(c);
    std::putchar('"');
}
} // namespace JsonText
