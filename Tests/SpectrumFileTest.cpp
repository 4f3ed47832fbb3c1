// The spectrum file as the program writes it, and the runs that must leave no file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "MeshMaker.h"
#include "Process.h"
#include "Valdor/AtomicFile"
#include "Valdor/SpectrumFile"

namespace
{
template<typename T> T ReadAt(const std::string& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

std::string WriteMesh(const MeshMaker::Mesh& mesh)
{
    const std::string path = TemporaryPath(".ply");
    MeshMaker::WritePly(path, mesh);
    return path;
}

bool Exists(const std::string& path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}
} // namespace

TEST(SpectrumFile, LayoutIsHeaderThenEigenvaluesThenEigenvectors)
{
    MeshMaker::Mesh sphere = MeshMaker::Icosphere(2);     // 162 vertices in use
    sphere.vertices.push_back(Point<double, 3>(3, 3, 3)); // one unused vertex at the end
    const std::string mesh = WriteMesh(sphere), out = TemporaryPath(".spectrum");
    std::ofstream(out, std::ios::binary) << std::string(100000, 'x'); // an older, longer file

    const ProcessResult result = RunSpectrum({"--in", mesh, "--dim", "6", "--out", out});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string bytes = ReadWholeFile(out);
    const uint32_t n = 6, m = 163;
    ASSERT_EQ(bytes.size(), 20 + 8 * n * (m + 1));
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x19\x20\0\0\0\0\0\0", 8));
    EXPECT_EQ(ReadAt<int32_t>(bytes, 8), 8);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, 12), n);
    EXPECT_EQ(ReadAt<uint32_t>(bytes, 16), m);

    EXPECT_NEAR(ReadAt<double>(bytes, 20), 0, 1e-8);
    for (uint32_t k = 1; k < n; k++)
        EXPECT_GE(ReadAt<double>(bytes, 20 + 8 * k), ReadAt<double>(bytes, 12 + 8 * k));
    const size_t vectors = 20 + 8 * n;
    for (uint32_t i = 0; i + 1 < m; i++)
        EXPECT_NEAR(std::abs(ReadAt<double>(bytes, vectors + 8 * i)), 1, 1e-8);
    for (uint32_t k = 0; k < n; k++) EXPECT_EQ(ReadAt<double>(bytes, vectors + 8 * (k * m + m - 1)), 0.0);
}

TEST(SpectrumFile, UnopenableOrUnwritableOutputIsAnError)
{
    const std::string mesh = WriteMesh(MeshMaker::Icosphere(1));
    const ProcessResult missingDirectory =
        RunSpectrum({"--in", mesh, "--dim", "2", "--out", "/nonexistent/x.spectrum"});
    EXPECT_EQ(missingDirectory.status, 2);
    EXPECT_EQ(missingDirectory.err, "[ERROR] Failed to open file for writing: /nonexistent/x.spectrum\n");

    // A full device: the write fails, and the device itself is left alone.
    const ProcessResult full = RunSpectrum({"--in", mesh, "--dim", "2", "--out", "/dev/full"});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "[ERROR] Failed to write file: /dev/full\n");
    EXPECT_TRUE(Exists("/dev/full"));

    const ProcessResult standardOutput = RunSpectrum({"--in", mesh, "--dim", "2", "--out", "/dev/stdout"});
    EXPECT_EQ(standardOutput.status, 0);
    EXPECT_EQ(standardOutput.out.size(), 20u + 8 * 2 * (42 + 1));
}

TEST(SpectrumFile, FailedWriteLeavesNoFileAndKeepsAnEarlierOne)
{
    // A file-size limit of 4 KiB stops the write midway, as a full disk would.
    const std::string mesh = WriteMesh(MeshMaker::Icosphere(2)), out = TemporaryPath(".spectrum");
    const std::string command = "ulimit -f 4; trap '' XFSZ; exec \"$0\" --in \"$1\" --dim 4 --out \"$2\"";
    const ProcessResult result = RunProcess("/bin/sh", {"sh", "-c", command, VALDOR_SPECTRUM_EXE, mesh, out});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "[ERROR] Failed to write file: " + out + "\n");
    EXPECT_FALSE(Exists(out));

    // Over an earlier file, the same failure leaves that file as it was, and no temporary beside it.
    const std::string earlier = ReadWholeFile(WriteMesh(MeshMaker::Icosphere(1)));
    std::FILE* file = std::fopen(out.c_str(), "wb");
    std::fwrite(earlier.data(), 1, earlier.size(), file);
    std::fclose(file);
    const ProcessResult again = RunProcess("/bin/sh", {"sh", "-c", command, VALDOR_SPECTRUM_EXE, mesh, out});
    EXPECT_EQ(again.status, 2);
    EXPECT_EQ(ReadWholeFile(out), earlier);
    const std::string directory = out.substr(0, out.find_last_of('/')),
                      name = out.substr(out.find_last_of('/') + 1);
    const ProcessResult listing = RunProcess("/bin/ls", {"ls", "-a", directory});
    EXPECT_EQ(listing.out.find("." + name + "."), std::string::npos) << listing.out;
}

TEST(SpectrumFile, SignalDuringTheWriteKeepsTheEarlierFileAndRemovesTheTemporary)
{
    const std::string out = TemporaryPath(".spectrum");
    {
        std::ofstream earlier(out, std::ios::binary);
        earlier << "earlier";
    }
    for (int signal : {SIGTERM, SIGINT})
    {
        EXPECT_EXIT(
            {
                Valdor::AtomicFile file(out);
                std::fputs("half of a new file", file.get());
                std::fflush(file.get());
                std::raise(signal);
            },
            ::testing::KilledBySignal(signal), "");
        EXPECT_EQ(ReadWholeFile(out), "earlier");
        const std::string directory = out.substr(0, out.find_last_of('/'));
        const std::string name = out.substr(out.find_last_of('/') + 1);
        EXPECT_EQ(RunProcess("/bin/ls", {"ls", "-a", directory}).out.find("." + name + "."),
                  std::string::npos);
    }
}

// SIGKILL while the file is written, over no file and over an earlier one: nothing of the new file is
// left, not even a temporary, and the earlier file is as it was.
TEST(SpectrumFile, KilledWriteLeavesNothingBehind)
{
    const std::string fresh = TemporaryPath(".spectrum"), kept = TemporaryPath(".spectrum");
    {
        std::ofstream earlier(kept, std::ios::binary);
        earlier << "earlier";
    }
    for (const std::string& out : {fresh, kept})
    {
        EXPECT_EXIT(
            {
                Valdor::AtomicFile file(out);
                for (int i = 0; i < 1000; i++) std::fputs("part of a new file\n", file.get());
                std::fflush(file.get());
                std::raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const std::string directory = out.substr(0, out.find_last_of('/'));
        const std::string name = out.substr(out.find_last_of('/') + 1);
        EXPECT_EQ(RunProcess("/bin/ls", {"ls", "-a", directory}).out.find("." + name + "."),
                  std::string::npos);
    }
    EXPECT_FALSE(Exists(fresh));
    EXPECT_EQ(ReadWholeFile(kept), "earlier");
}

// The spectrum file's mode is 0666 less the umask the program runs with, over no file and over an
// earlier file of another mode.
TEST(SpectrumFile, ModeFollowsTheUmask)
{
    const std::string mesh = WriteMesh(MeshMaker::Icosphere(1));
    for (const auto& [mask, mode] : {std::pair{"077", 0600}, {"022", 0644}, {"002", 0664}})
        for (bool earlier : {false, true})
        {
            const std::string out = TemporaryPath(".spectrum");
            if (earlier)
            {
                std::ofstream(out) << "earlier";
                chmod(out.c_str(), 0640);
            }
            const std::string command =
                std::string("umask ") + mask + "; exec \"$0\" --in \"$1\" --dim 3 --out \"$2\"";
            const ProcessResult result =
                RunProcess("/bin/sh", {"sh", "-c", command, VALDOR_SPECTRUM_EXE, mesh, out});
            ASSERT_EQ(result.status, 0) << result.err;
            struct stat status;
            ASSERT_EQ(stat(out.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, static_cast<mode_t>(mode)) << "umask " << mask;
        }
}

TEST(SpectrumFile, OutputIsCheckedBeforeTheMeshIsRead)
{
    // The mesh does not exist: the refusal of the output comes first, before any work on the mesh.
    const ProcessResult missing =
        RunSpectrum({"--in", "/nonexistent/mesh.ply", "--dim", "2", "--out", "/nonexistent/x.spectrum"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "[ERROR] Failed to open file for writing: /nonexistent/x.spectrum\n");

    // The output named as the input mesh itself is refused, and the mesh stays as it was.
    const std::string mesh = WriteMesh(MeshMaker::Icosphere(1)), bytes = ReadWholeFile(mesh);
    const ProcessResult same = RunSpectrum({"--in", mesh, "--dim", "2", "--out", mesh});
    EXPECT_EQ(same.status, 2);
    EXPECT_EQ(same.err, "[ERROR] The output would overwrite the input mesh: " + mesh + "\n");
    EXPECT_EQ(ReadWholeFile(mesh), bytes);
}

TEST(SpectrumFile, UnreferencedVerticesAnywhereGetZeroEntries)
{
    // A vertex below the largest index that no triangle uses: the same eigenvalues as without it, and
    // entries of 0 there.
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(2);
    MeshMaker::Mesh gap = sphere;
    for (auto& t : gap.triangles)
        for (int k = 0; k < 3; k++) t[k] += t[k] >= 5 ? 1 : 0;
    gap.vertices.insert(gap.vertices.begin() + 5, Point<double, 3>(9, 9, 9));
    const std::string out = TemporaryPath(".spectrum"), plain = TemporaryPath(".spectrum");
    const ProcessResult result = RunSpectrum({"--in", WriteMesh(gap), "--dim", "6", "--out", out});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(RunSpectrum({"--in", WriteMesh(sphere), "--dim", "6", "--out", plain}).status, 0);
    const std::string bytes = ReadWholeFile(out), reference = ReadWholeFile(plain);
    const uint32_t n = 6, m = static_cast<uint32_t>(gap.vertices.size());
    ASSERT_EQ(bytes.size(), 20u + 8 * n * (m + 1));
    for (uint32_t k = 0; k < n; k++)
    {
        EXPECT_NEAR(ReadAt<double>(bytes, 20 + 8 * k), ReadAt<double>(reference, 20 + 8 * k),
                    1e-9 * (1 + k * 30.0));
        EXPECT_EQ(ReadAt<double>(bytes, 20 + 8 * n + 8 * (k * m + 5)), 0.0);
    }
}

TEST(SpectrumFile, BrokenMeshesEndWithAMessageAndNoFile)
{
    const std::string out = TemporaryPath(".spectrum");

    // A triangle with a repeated corner is refused by name before any matrix is built.
    MeshMaker::Mesh flat = MeshMaker::Icosphere(1);
    flat.triangles.push_back(MeshMaker::Triangle(0, 0, 1));
    const std::string mesh = WriteMesh(flat);
    const ProcessResult degenerate = RunSpectrum({"--in", mesh, "--dim", "2", "--out", out});
    EXPECT_EQ(degenerate.status, 2);
    EXPECT_EQ(degenerate.err,
              "[WARNING] Vanishing metric tensor determinant[80]\n\t[0] = ( -0.525731 , 0.850651 , 0 )\n"
              "\t[0] = ( -0.525731 , 0.850651 , 0 )\n\t[1] = ( 0.525731 , 0.850651 , 0 )\n"
              "\t( 0 , 0 , 0 )\t( 1.05146 , 0 , 0 )\n[ERROR] " +
                  mesh + ": 1 triangles have zero area, and so no finite cotangent weights: 80\n");
    EXPECT_FALSE(Exists(out));
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(SpectrumFile, AddressSpaceLimitsEndPromptlyWithAClearStatus)
{
    // Under a limit the libraries' threads do not fit in, the program starts with fewer threads, or
    // refuses to start; it never hangs in a library that retries a failed reservation.
    const std::string mesh = WriteMesh(MeshMaker::Icosphere(6));
    const auto run = [&](const std::string& limit, const std::vector<std::string>& options)
    {
        std::string command = "ulimit -v " + limit + "; exec \"$0\"";
        for (size_t i = 0; i < options.size(); i++) command += " \"$" + std::to_string(i + 1) + "\"";
        std::vector<std::string> arguments{"sh", "-c", command, VALDOR_SPECTRUM_EXE};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return RunProcess("/bin/sh", arguments);
    };
    const ProcessResult tiny = run("100000", {});
    EXPECT_EQ(tiny.status, 2);
    EXPECT_EQ(tiny.err,
              "[ERROR] Not enough address space to start: the limit is 97 MiB, the program needs more "
              "than 256 MiB\n");
    EXPECT_EQ(run("1000000", {}).status, 1); // the usage text
    const ProcessResult tight = run("450000", {"--in", mesh, "--dim", "200"});
    EXPECT_TRUE(tight.status == 0 || (tight.status == 2 && tight.err.rfind("[ERROR] ", 0) == 0)) << tight.err;
    EXPECT_EQ(run("1000000", {"--in", mesh, "--dim", "20"}).status, 0);
}
#endif

TEST(SpectrumFile, WhatTheWriterWritesTheReaderReadsBitForBit)
{
    // The one header that the program and the inspector share: values that a decimal round trip would
    // change (−0, the smallest subnormal, 1/3) come back with their bits, and the bytes are the layout's.
    const std::vector<double> values{-0.0, 4.9406564584124654e-324, 1.0 / 3};
    const std::vector<std::vector<double>> vectors{{1, -2}, {1.0 / 7, 0}, {-1e300, 2.5}};
    const std::string path = TemporaryPath(".spectrum");
    Valdor::WriteSpectrumFile(path, values, vectors);
    EXPECT_EQ(ReadWholeFile(path).size(), 20u + 8 * 3 * (2 + 1));
    const Valdor::SpectrumData data = Valdor::ReadSpectrumFile(path);
    ASSERT_EQ(data.pairCount, 3u);
    ASSERT_EQ(data.vectorLength, 2u);
    EXPECT_EQ(std::memcmp(data.eigenvalues.data(), values.data(), 3 * sizeof(double)), 0);
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ(std::memcmp(data.Vector(k), vectors[k].data(), 2 * sizeof(double)), 0) << "pair " << k;
}
