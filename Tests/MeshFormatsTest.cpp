// Reading meshes of every format through Valdor::ReadMesh: exact positions and triangles of small
// files as other programs write them, STL welding, suffixes in any case, and the errors.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DeathTestText.h"
#include "Process.h"
#include "Valdor/MeshFile"

namespace
{
using Positions = std::vector<std::vector<float>>;
using Corners = std::vector<std::vector<int>>;

// A mesh as plain nested vectors, which EXPECT_EQ can compare and print.
struct Read
{
    Positions positions;
    Corners triangles;
};

// Narrows the coordinates to float, so that they compare exactly with the float literals of the
// expected lists whatever precision the mesh keeps.
Read ReadFile(const std::string& path, bool triangulate = false)
{
    const Valdor::TriangleMesh mesh = Valdor::ReadMesh(path, triangulate);
    Read read;
    for (const Point<double, 3>& p : mesh.positions)
        read.positions.push_back(
            {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
    for (const SimplexIndex<2, int>& t : mesh.triangles) read.triangles.push_back({t[0], t[1], t[2]});
    return read;
}

// The suffix matters as much as the bytes: it is what tells the reader the format of these files.
Read ReadBytes(const std::string& bytes, const std::string& suffix, bool triangulate = false)
{
    return ReadFile(WriteTemporaryFile(bytes, suffix), triangulate);
}

// The text of the error that reading raises, or "no error".
std::string ErrorOf(const std::string& path, bool triangulate = false)
{
    try
    {
        Valdor::ReadMesh(path, triangulate);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

// A square of two triangles and a vertex that no triangle uses, in each format.
const Positions Square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 2}};
// Indices count from zero, so the OBJ face 1 2 3 is {0, 1, 2} here.
const Corners SquareTriangles = {{0, 1, 2}, {0, 2, 3}};

// Puts the allowed variations into one file: extra numbers after the coordinates, a CRLF line end,
// exponents and signs, corners with and without texture indices, and statements that must add
// nothing to the mesh. With five vertices read, the corners −5 −3 −2 are 5 − 5 = 0, 5 − 3 = 2 and
// 5 − 2 = 3.
const std::string SquareObj = "# exported with normals and texture coordinates\n"
                              "mtllib square.mtl\no Square\n"
                              "v 0 0 0\nv 1.0 0 0 1.0\nv 1 1 0\r\nv 0.0e0 +1 -0\nv 0.5 0.5 2 0.2 0.3 0.4\n"
                              "vt 0 0\nvt 1 0\nvn 0 0 1\ng front\nusemtl red\ns off\n"
                              "f 1/1/1 2/2/1 3//1\n"
                              "f -5 -3 -2 # negative corners count back from the last vertex\n"
                              "l 1 2\n";

// Each vertex is followed by four colour values and the first face by three, which must not be
// taken for coordinates or corners. A comment and a blank line stand between the parts.
const std::string SquareOff = "COFF\n# vertices with colours\n5 2 0\n"
                              "0 0 0 255 0 0 255\n1 0 0 0 255 0 255\n1 1 0 0 0 255 255\n0 1 0 9 9 9 255\n"
                              "0.5 0.5 2 0 0 0 0\n\n3 0 1 2 0.5 0.5 0.5\n3 0 2 3\n";

// Bytes of a binary STL whose facets have the given corners, little-endian.
std::string BinaryStl(const std::vector<Positions>& facets)
{
    // The layout is 80 bytes of header, a 4-byte count and 50 bytes per facet: 12 for the normal,
    // 36 for three corners and 2 of attributes. The reader checks a file's size against 84 + 50 N,
    // so a change to any of these lengths makes the file invalid.
    std::string bytes(80, ' ');
    const std::uint32_t count = static_cast<std::uint32_t>(facets.size());
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    for (const Positions& facet : facets)
    {
        // The normal is the same for every facet, even one that is tilted, so the expected
        // triangles cannot depend on it.
        const float normal[3] = {0, 0, 1};
        bytes.append(reinterpret_cast<const char*>(normal), 12);
        // Twelve bytes are copied from each corner, which must therefore hold three floats.
        for (const std::vector<float>& corner : facet)
            bytes.append(reinterpret_cast<const char*>(corner.data()), 12);
        bytes.append(2, '\0');
    }
    return bytes;
}

std::string AsciiStl(const std::vector<Positions>& facets)
{
    std::string text = "solid square made by a CAD program\n";
    for (const Positions& facet : facets)
    {
        text += "  facet normal 0 0 1\n    outer loop\n";
        for (const std::vector<float>& c : facet)
        {
            char line[96];
            // Nine significant digits bring any finite float back unchanged. 1.0000001f is written
            // as 1.00000012; the six digits of a plain %g would give 1 and weld two corners that
            // the test keeps apart.
            std::snprintf(line, sizeof(line), "      vertex %.9g %.9g %.9g\n", c[0], c[1], c[2]);
            text += line;
        }
        text += "    endloop\n  endfacet\n";
    }
    return text + "endsolid square made by a CAD program\n";
}

class MeshFormatsDeathTest : public ::testing::Test
{
protected:
    // In this style the child of a death test runs the program anew up to the death statement,
    // instead of going on from a fork of the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
} // namespace

// Holds the text formats to one expected square, then checks the rounding through an OBJ file:
// 1e39 overflows to infinity, −1e-50 underflows to zero, and 16777217, which is 2^24 + 1, becomes
// 16777216.
TEST(MeshFormats, EachFormatGivesTheSameSquare)
{
    EXPECT_EQ(ReadBytes(SquareObj, ".obj").positions, Square);
    EXPECT_EQ(ReadBytes(SquareObj, ".obj").triangles, SquareTriangles);
    EXPECT_EQ(ReadBytes(SquareOff, ".off").positions, Square);
    EXPECT_EQ(ReadBytes(SquareOff, ".off").triangles, SquareTriangles);
    const std::string ply = "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\n"
                            "property float z\nelement face 2\nproperty list uchar int vertex_indices\n"
                            "end_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0.5 0.5 2\n3 0 1 2\n3 0 2 3\n";
    EXPECT_EQ(ReadBytes(ply, ".ply").positions, Square);
    EXPECT_EQ(ReadBytes(ply, ".ply").triangles, SquareTriangles);
    // Coordinates round to the nearest float, whatever the notation.
    EXPECT_EQ(
        ReadBytes("v 0.1 1e-2 -3.4028235e38\nv 1e39 -1e-50 16777217\nv 1 2 3\nf 1 2 3\n", ".obj").positions,
        (Positions{{0.1f, 0.01f, -3.4028235e38f}, {1.f / 0.f, -0.f, 16777216.f}, {1, 2, 3}}));
}

TEST(MeshFormats, StlCornersAreWeldedByExactPosition)
{
    // The square's two facets share the corners (0,0,0) and (1,1,0); -0 is 0. A corner one float
    // step away stays a vertex of its own.
    const float nextToOne = 1.0000001f;
    // Nine corners weld to five vertices, numbered in the order they first appear. The second
    // facet finds 0 and 2 again and adds 3; the third finds 3 and 2 and adds 4, since its last
    // corner matches none.
    const std::vector<Positions> facets = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},
                                           {{-0.f, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                                           {{0, 1, 0}, {1, 1, 0}, {0, nextToOne, 1}}};
    const Positions welded = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, nextToOne, 1}};
    const Corners triangles = {{0, 1, 2}, {0, 2, 3}, {3, 2, 4}};
    for (const std::string& bytes : {BinaryStl(facets), AsciiStl(facets)})
    {
        const Read read = ReadBytes(bytes, ".stl");
        EXPECT_EQ(read.positions, welded);
        EXPECT_EQ(read.triangles, triangles);
    }
    // A binary header may begin with "solid" too: the size decides.
    std::string solidHeader = BinaryStl(facets);
    // Five characters replace five, so the size stays 84 + 3·50 = 234 and still fits a binary file
    // of three facets.
    solidHeader.replace(0, 5, "solid");
    EXPECT_EQ(ReadBytes(solidHeader, ".stl").triangles, triangles);
    // With no facets the file is its 84 bytes of header and count: a valid, empty mesh and not an
    // error.
    EXPECT_TRUE(ReadBytes(BinaryStl({}), ".stl").triangles.empty());
}

TEST(MeshFormats, SuffixInAnyCaseAndPlyWithout)
{
    // It is enough here that triangles come back, since the suffix is what is being tested; the
    // contents are compared in the tests above.
    for (const auto& [bytes, suffix] : std::vector<std::pair<std::string, std::string>>{
             {SquareObj, ".OBJ"},
             {SquareOff, ".Off"},
             {BinaryStl({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}), ".STL"}})
        EXPECT_FALSE(ReadBytes(bytes, suffix).triangles.empty()) << suffix;

    // SCAN.PLY is read as it is; a name without a suffix gets ".ply" when only that file exists.
    const std::string ply = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                            "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                            "0 0\n1 0\n0 1\n3 0 1 2\n";
    const std::string upper = WriteTemporaryFile(ply, "-SCAN.PLY");
    // The file declares only x and y, and the missing z is read as 0.
    EXPECT_EQ(ReadFile(upper).positions, (Positions{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    const std::string lower = WriteTemporaryFile(ply, ".ply");
    // Cutting the four characters of ".ply" leaves a name under which nothing was written, so the
    // read succeeds only by adding the suffix.
    EXPECT_EQ(ReadFile(lower.substr(0, lower.size() - 4)).triangles, (Corners{{0, 1, 2}}));
}

TEST(MeshFormats, PolygonsAreRefusedOrFanned)
{
    const std::string obj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 2 0\nf 1 2 3 4 5\nf 1 2 3\n";
    const std::string off = "OFF 5 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0 2 0\n5 0 1 2 3 4\n3 0 1 2\n";
    // A polygon of n corners becomes n − 2 triangles that share its first corner: five corners
    // give three. The triangle after it is kept as it is, and the order of the faces holds.
    const Corners fan = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 1, 2}};
    EXPECT_EQ(ReadBytes(obj, ".obj", true).triangles, fan);
    EXPECT_EQ(ReadBytes(off, ".off", true).triangles, fan);
    const std::string objPath = WriteTemporaryFile(obj, ".obj"), offPath = WriteTemporaryFile(off, ".off");
    EXPECT_EQ(ErrorOf(objPath), "[ERROR] " + objPath +
                                    " line 6: face 0 is a polygon of 5 corners, not a triangle (polygons are "
                                    "read only when triangulating)\n");
    EXPECT_EQ(ErrorOf(offPath), "[ERROR] " + offPath +
                                    " line 7: face 0 is a polygon of 5 corners, not a triangle (polygons are "
                                    "read only when triangulating)\n");
}

TEST(MeshFormats, ErrorsNameTheFileAndWhere)
{
    struct Case
    {
        std::string bytes, suffix, error; ///< the error after "[ERROR] <path>"
    };
    const std::string v3 = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    const std::string off3 = "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n";
    const Case cases[] = {
        {v3 + "f 1 2 4\n", ".obj", " line 4: face 0 has vertex index 4 outside 1 .. 3\n"},
        {"f 1 2 3\n" + v3 + "f 1 2 4\n", ".obj", " line 5: face 1 has vertex index 4 outside 1 .. 3\n"},
        {v3 + "f 1 2 4294967298\n", ".obj", " line 4: face 0 has vertex index 4294967298 outside 1 .. 3\n"},
        {v3 + "f 1 2 0\n", ".obj", " line 4: face 0 has vertex index 0 (OBJ counts vertices from 1)\n"},
        {v3 + "f 1 2 -4\n", ".obj",
         " line 4: face 0 has vertex index -4, before the first vertex (3 read so far)\n"},
        {v3 + "f 1 2 x\n", ".obj", " line 4: face 0 has a corner that is not a vertex index: x\n"},
        {v3 + "f 1 2\n", ".obj", " line 4: face 0 has 2 vertex indices, too few for a triangle\n"},
        {"v 0 0\n", ".obj", " line 1: a vertex has fewer than three coordinates\n"},
        {"v 0 0 1,5\n", ".obj", " line 1: vertex coordinate is not a number: 1,5\n"},
        {off3 + "3 0 1 3\n", ".off", " line 6: face 0 has vertex index 3 outside 0 .. 2\n"},
        {off3 + "3 0 1\n", ".off", " line 6: face 0 has fewer than its 3 vertex indices\n"},
        {off3, ".off", ": the file ends after 0 of its 1 faces\n"},
        {"OFF\n3 1 0\n0 0 0\n", ".off", ": the file ends after 1 of its 3 vertices\n"},
        {"OFF\n1 0 0\n0 0\n", ".off", " line 3: vertex 0 has fewer than three coordinates\n"},
        {"OFF BINARY\n", ".off", ": binary OFF files are not read, only text ones\n"},
        {"4OFF\n", ".off", ": not an OFF file: it does not begin with OFF, COFF, NOFF or STOFF\n"},
        {"OFF\n-1 0 0\n", ".off",
         " line 2: the OFF header has a count that is not a vertex or face count: -1\n"},
        {"ply\n", ".stl",
         ": not an STL file: it does not begin with \"solid\", and its 4 bytes are not the 84 + 50 N of a "
         "binary "
         "one of N facets\n"},
        {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\n", ".stl",
         " line 7: facet 0 ends with 2 corners, not 3\n"},
        {"solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n", ".stl",
         ": the file ends inside facet 0\n"},
        {"solid x\n\x01\x02\n", ".stl",
         " line 2: not a word of an ASCII STL file: ?? (a binary one has 84 + 50 N bytes for N facets)\n"},
    };
    for (const Case& c : cases)
    {
        const std::string path = WriteTemporaryFile(c.bytes, c.suffix);
        // The whole message is compared, with its closing line break, so any change of the wording
        // has to be made here too.
        EXPECT_EQ(ErrorOf(path), "[ERROR] " + path + c.error) << c.bytes;
    }

    // Nothing is written at `missing`, while `unknown` exists and holds a valid OBJ vertex, so its
    // suffix alone is the reason for the refusal.
    const std::string missing = TemporaryPath(".obj"), unknown = WriteTemporaryFile("v 0 0 0\n", ".txt");
    // Whatever the format, the PLY reader's text, then the file tried and the reason.
    const std::string cannotOpen =
        "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n"
        "            could not create read ply file: ";
    EXPECT_EQ(ErrorOf(missing),
              cannotOpen + missing + "\n            " + missing + ": No such file or directory\n");
    // For a name without a suffix, the message gives first the name as asked for and then the one
    // tried last, with .ply added.
    const std::string bare = TemporaryPath("");
    EXPECT_EQ(ErrorOf(bare),
              cannotOpen + bare + "\n            " + bare + ".ply: No such file or directory\n");
    EXPECT_EQ(ErrorOf(unknown),
              "[ERROR] Unknown mesh format: " + unknown +
                  " (meshes are read from .ply, .obj, .off, .stl and .gii files, the suffix in any case, "
                  "and from FreeSurfer surfaces of any name)\n");
}

// The count 2147483646 is 2^31 − 2 and so fits an int. At 12 bytes a vertex, reserving for it
// would take about 25 GB, fail under the limit and give another message than the one expected.
// Storage therefore has to grow with the data that is read.
TEST_F(MeshFormatsDeathTest, CountsBeyondTheFileReserveNothing)
{
    // Two thousand million vertices and faces claimed in a few bytes: within 64 MB of address
    // space the file ends in its own error.
    const std::string path = WriteTemporaryFile("OFF\n2147483646 2147483646 0\n0 0 0\n", ".off");
    // The limit is set inside the child, so the test program itself keeps its address space. It is
    // the child's present size, the first field of statm in pages, plus 64 MB, because a fixed
    // figure could be less than what the process has already mapped.
    EXPECT_EXIT(
        {
            rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            std::size_t pages = 0;
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r"))
            {
                // If the size cannot be read, zero pages are assumed and the limit is 64 MB in
                // all.
                if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
                std::fclose(statm);
            }
            limit.rlim_cur =
                pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (std::size_t(64) << 20);
            setrlimit(RLIMIT_AS, &limit);
            Handled([&] { Valdor::ReadMesh(path); });
        },
        // The child of a thread-safe death test writes a file of its own name.
        ::testing::ExitedWithCode(2),
        "^\\[ERROR\\] [^ ]+\\.off" +
            Exactly(": the file ends after 1 of its 2147483646 vertices\n").substr(1));
}
