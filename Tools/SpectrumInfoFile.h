// Reading a spectrum file back, refusing anything that is not exactly one.
//
// The length is checked against the file size before anything is allocated, so a foreign,
// truncated or forged file (counts of 2^32 - 1) costs a message and status 2, never memory.
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Valdor/Messages"

namespace SpectrumInfo
{
/// The contents of a spectrum file: n eigenvalues and n eigenvectors of length m.
struct SpectrumData
{
    std::uint32_t pairCount = 0;    ///< n
    std::uint32_t vectorLength = 0; ///< m, the number of mesh vertices
    std::vector<double> eigenvalues;
    std::vector<double> eigenvectors; ///< n blocks of m values, eigenvector k at k·m

    /// The m values of eigenvector k.
    const double* Vector(size_t k) const { return eigenvectors.data() + k * vectorLength; }
};

namespace Internal
{
constexpr std::uint64_t Signature = 0x2019;
constexpr unsigned HeaderSize = 20;

template<typename T> T ReadLittleEndian(const unsigned char* bytes)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the spectrum file is read in host byte order");
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

// Decimal digits of a count that may exceed 64 bits.
inline std::string ToDecimal(unsigned __int128 value)
{
    std::string digits;
    do
    {
        digits.insert(digits.begin(), char('0' + int(value % 10)));
        value /= 10;
    } while (value);
    return digits;
}

[[noreturn]] inline void FailReading(const char* format, const std::string& path)
{
    Valdor::Fail(format, path.c_str());
}
// The program writes only finite values and ascending eigenvalues: anything else is a damaged file.
inline void CheckValues(const SpectrumData& data, const std::string& path)
{
    for (size_t k = 0; k < data.eigenvalues.size(); k++)
    {
        if (!std::isfinite(data.eigenvalues[k]))
            Valdor::Fail("[ERROR] Spectrum file holds a non-finite value: %s, eigenvalue %zu\n", path.c_str(),
                         k);
        if (k > 0 && data.eigenvalues[k] < data.eigenvalues[k - 1])
            Valdor::Fail(
                "[ERROR] Spectrum file has eigenvalues out of order: %s, eigenvalue %zu is below eigenvalue "
                "%zu\n",
                path.c_str(), k, k - 1);
    }
    for (size_t e = 0; e < data.eigenvectors.size(); e++)
        if (!std::isfinite(data.eigenvectors[e]))
            Valdor::Fail("[ERROR] Spectrum file holds a non-finite value: %s, eigenvector %zu, entry %zu\n",
                         path.c_str(), e / data.vectorLength, e % data.vectorLength);
}
} // namespace Internal

/// Reads and validates the spectrum file at path; any problem ends the process with a
/// one-line "[ERROR] ..." message and status 2.
inline SpectrumData ReadSpectrumFile(const std::string& path)
{
    using namespace Internal;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(std::fopen(path.c_str(), "rb"), std::fclose);
    std::FILE* file = owner.get();
    if (!file) FailReading("[ERROR] Failed to open file for reading: %s\n", path);
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
        FailReading("[ERROR] Not a regular file: %s\n", path);
    const unsigned long long size = static_cast<unsigned long long>(status.st_size);

    unsigned char header[HeaderSize];
    if (size < HeaderSize)
    {
        Valdor::Fail("[ERROR] Not a spectrum file: %s is %llu bytes long, shorter than the %u-byte header\n",
                     path.c_str(), size, HeaderSize);
    }
    if (std::fread(header, 1, HeaderSize, file) != HeaderSize)
        FailReading("[ERROR] Failed to read file: %s\n", path);

    const std::uint64_t signature = ReadLittleEndian<std::uint64_t>(header);
    const std::int32_t width = ReadLittleEndian<std::int32_t>(header + 8);
    SpectrumData data;
    data.pairCount = ReadLittleEndian<std::uint32_t>(header + 12);
    data.vectorLength = ReadLittleEndian<std::uint32_t>(header + 16);
    if (signature != Signature)
    {
        Valdor::Fail("[ERROR] Not a spectrum file: %s has signature 0x%llx instead of 0x2019\n", path.c_str(),
                     static_cast<unsigned long long>(signature));
    }
    if (width != 8)
    {
        Valdor::Fail("[ERROR] Unsupported real width in %s: %d bytes instead of 8\n", path.c_str(),
                     static_cast<int>(width));
    }
    // 20 + 8·n·(m + 1) needs up to 68 bits.
    const unsigned __int128 expected = HeaderSize + static_cast<unsigned __int128>(8) * data.pairCount *
                                                        (static_cast<std::uint64_t>(data.vectorLength) + 1);
    if (expected != size)
    {
        Valdor::Fail(
            "[ERROR] Spectrum file has the wrong length: %s is %llu bytes long, but %u pairs of length %u "
            "need %s bytes\n",
            path.c_str(), size, data.pairCount, data.vectorLength, ToDecimal(expected).c_str());
    }

    const size_t values = data.pairCount, entries = size_t(data.pairCount) * data.vectorLength;
    data.eigenvalues.resize(values);
    data.eigenvectors.resize(entries);
    // The file may still shrink while it is read; the counts read back catch that.
    if (std::fread(data.eigenvalues.data(), sizeof(double), values, file) != values ||
        std::fread(data.eigenvectors.data(), sizeof(double), entries, file) != entries)
        FailReading("[ERROR] Failed to read file: %s\n", path);
    CheckValues(data, path);
    return data;
}
} // namespace SpectrumInfo
