// The program on meshes that it can and cannot read: exact standard error and exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "MeshMaker.h"
#include "Process.h"

namespace
{
// Declares three float vertices and one face, so a body that can be read has three lines of
// coordinates and then one line of indices.
const std::string Header =
    "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
    "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
// The three lines that Header promises; valid indices after them are 0 to 2.
const std::string Vertices = "0 0 0\n1 0 0\n0 1 0\n";

// Function and message follow on lines of their own, each indented by eight spaces. The line
// number is part of the compared text, so moving the reporting code in a header means changing the
// numbers passed here.
std::string Error(const std::string& file, int line, const std::string& function, const std::string& message)
{
    return "[ERROR] " + file + " (Line " + std::to_string(line) + ")\n        " + function + "\n        " +
           message + "\n";
}

// The path is not handed back, so a message that names the file cannot be checked through this
// helper.
ProcessResult RunOn(const std::string& bytes)
{
    const std::string path = WriteTemporaryFile(bytes);
    const ProcessResult result = RunSpectrum({"--in", path, "--dim", "1"});
    std::remove(path.c_str());
    return result;
}
} // namespace

TEST(PlyProcess, ReadableMeshRunsToTheEnd)
{
    const std::string path = TemporaryPath(".ply");
    MeshMaker::WritePly(path, MeshMaker::Icosphere(1), MeshMaker::Encoding::BinaryBigEndian);
    // The name without its ".ply" finds the file too.
    const ProcessResult result = RunSpectrum({"--in", path.substr(0, path.size() - 4), "--dim", "1"});
    std::remove(path.c_str());
    EXPECT_EQ(result.status, 0) << result.err;
    // An empty standard error also rules out warnings on a good mesh.
    EXPECT_EQ(result.err, "");
}

TEST(PlyProcess, UnreadableMeshesEndWithTheirMessageAndStatusTwo)
{
    const std::string plyFile = "Include/Valdor/PlyFile", ply = "Include/Valdor/Ply";
    const std::string readFailed = Error(plyFile, 1666, "get_binary_item", "fread() failed -- aborting.");
    // A count of 10^12 at 12 bytes a vertex claims 12 * 10^12 bytes of data.
    const std::string binaryHeader = "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000000\n"
                                     "property float x\nproperty float y\nproperty float z\nend_header\n";
    struct Case
    {
        const char* what;
        std::string bytes;
        std::string err;
    };
    // The truncated case cuts the header around its count and puts 2 there: two vertices need 24
    // bytes and 23 follow. In the first case the short second line is reported as an end of file
    // although more lines come after it.
    const Case cases[] = {
        {"short data line", Header + "0 0 0\n1 0\n0 1 0\n3 0 1 2\n",
         Error(plyFile, 1044, "PlyFile::_ascii_get_element", "Unexpected end of file")},
        {"index beyond the vertices", Header + Vertices + "3 0 1 3\n",
         Error(ply, 235, "PLY::ReadTriangles", "Face 0 has vertex index 3 outside 0 .. 2")},
        {"count that is no number", "ply\nformat ascii 1.0\nelement vertex many\nend_header\n",
         "[ERROR] invalid stoull argument\n"},
        {"64-bit item that is no number",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 x\nend_header\nx\n",
         "[ERROR] invalid stoll argument\n"},
        {"a million million vertices in a few bytes", binaryHeader + std::string(100, '\0'), readFailed},
        {"truncated binary data",
         binaryHeader.substr(0, binaryHeader.find("1000000000000")) + "2\n" +
             binaryHeader.substr(binaryHeader.find("property")) + std::string(23, '\0'),
         readFailed},
        {"a property of an unknown type",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty real x\nend_header\n1\n",
         Error(plyFile, 1823, "get_ascii_item", "Bad type: 0")},
        {"an element with instances and no properties", "ply\nformat ascii 1.0\nelement edge 2\nend_header\n",
         "[EXCEPTION] Include/Valdor/Ply (Line 270)\n            PLY::ReadPolygons\n"
         "            could not get element description for: edge\n"},
    };
    for (const Case& c : cases)
    {
        const ProcessResult result = RunOn(c.bytes);
        EXPECT_EQ(result.status, 2) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        // Standard output has to stay empty: a run that fails on its mesh may not have printed
        // part of a result.
        EXPECT_EQ(result.out, "") << c.what;
    }

    // The bytes begin like a PLY file, yet the .txt suffix makes the format unknown. This stands
    // outside the table because the expected message holds the path.
    const std::string path = WriteTemporaryFile("ply\nformat ascii 1.0\n", ".txt");
    const ProcessResult result = RunSpectrum({"--in", path, "--dim", "1"});
    std::remove(path.c_str());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "[ERROR] Unknown mesh format: " + path +
                  " (meshes are read from .ply, .obj, .off, .stl and .gii files, the suffix in any case, and "
                  "from FreeSurfer surfaces of any name)\n");
}
