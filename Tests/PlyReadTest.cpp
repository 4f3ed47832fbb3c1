// Reading meshes: PLY::ReadPolygons and PLY::ReadTriangles on files in the styles that exporters
// write, and the errors for files that cannot give a mesh.
#include <gtest/gtest.h>

#include "DeathTestText.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Process.h"
#include "Valdor/Ply"
#include "Valdor/PlyVertexData"

using Factory = VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>>;

namespace
{
// A property of a written file; a list when countType is given.
struct Property
{
    // Has to be one of the keywords in TypeOf, which throws for others. For a list it is the type
    // of the items.
    const char* type;
    const char* name;
    // Comes last here although a PLY header names it first: {"int", "vertex_indices", "uchar"} is
    // written as "property list uchar int vertex_indices".
    const char* countType = nullptr;
};

// An element of a written file with its rows; a list's values in a row are its count, then its items.
struct Element
{
    const char* name;
    std::vector<Property> properties;
    // The number of rows becomes the count in the header. Integers pass through double, which
    // holds them exactly up to 2^53.
    std::vector<std::vector<double>> rows;
};

// Bytes and kind ('i' signed, 'u' unsigned, 'f' floating) of a type keyword.
std::pair<int, char> TypeOf(const std::string& keyword)
{
    const struct
    {
        const char* keyword;
        int size;
        char kind;
    } types[] = {{"char", 1, 'i'},     {"int8", 1, 'i'},    {"uchar", 1, 'u'},     {"uint8", 1, 'u'},
                 {"short", 2, 'i'},    {"int16", 2, 'i'},   {"ushort", 2, 'u'},    {"uint16", 2, 'u'},
                 {"int", 4, 'i'},      {"int32", 4, 'i'},   {"uint", 4, 'u'},      {"uint32", 4, 'u'},
                 {"float", 4, 'f'},    {"float32", 4, 'f'}, {"double", 8, 'f'},    {"float64", 8, 'f'},
                 {"longlong", 8, 'i'}, {"int64", 8, 'i'},   {"ulonglong", 8, 'u'}, {"uint64", 8, 'u'}};
    for (const auto& t : types)
        if (keyword == t.keyword) return {t.size, t.kind};
    // A misspelt keyword in a test stops here instead of ending up in the written file.
    throw std::invalid_argument("no such type in the test writer: " + keyword);
}

// Writes a PLY file of the elements in encoding 1 (ASCII), 2 or 3, independently of the reader.
std::string MakePly(int encoding, const std::vector<Element>& elements, const std::string& extraHeader = "",
                    const std::string& lineEnd = "\n")
{
    // Indexed by the encoding itself, so the empty entry only fills place 0. The numbers are the
    // same ones that the reader reports back.
    const char* formats[] = {"", "ascii", "binary_big_endian", "binary_little_endian"};
    // extraHeader is inserted as it stands and must bring its own line ends; with "\r\n" as
    // lineEnd and "\n" in extraHeader the header mixes both.
    std::string bytes = "ply" + lineEnd + "format " + formats[encoding] + " 1.0" + lineEnd + extraHeader;
    for (const Element& element : elements)
    {
        bytes += "element " + std::string(element.name) + " " + std::to_string(element.rows.size()) + lineEnd;
        for (const Property& p : element.properties)
            bytes += p.countType
                         ? "property list " + std::string(p.countType) + " " + p.type + " " + p.name + lineEnd
                         : "property " + std::string(p.type) + " " + p.name + lineEnd;
    }
    bytes += "end_header" + lineEnd;

    // Appends one value in the type of the keyword: a word and a space in ASCII, otherwise exactly
    // as many bytes as the type has.
    auto write = [&](const std::string& keyword, double value)
    {
        const auto [size, kind] = TypeOf(keyword);
        if (encoding == 1)
        {
            // Nine significant digits bring a float back unchanged. An integer is printed without
            // regard to the size of its type, so an ASCII file can hold an index that its declared
            // type cannot.
            char word[64];
            if (kind == 'f')
                std::snprintf(word, sizeof(word), "%.9g ", value);
            else
                std::snprintf(word, sizeof(word), "%lld ", static_cast<long long>(value));
            bytes += word;
            return;
        }
        unsigned char raw[8];
        if (kind == 'f' && size == 4)
        {
            // Narrowed first, because the four bytes must be those of a float and not a part of
            // the double.
            const float f = static_cast<float>(value);
            std::memcpy(raw, &f, 4);
        }
        else if (kind == 'f')
            std::memcpy(raw, &value, 8);
        else
        {
            // Goes through 64 bits for each integer type; the loop below keeps the low bytes. So
            // -3 as a char is the single byte FD, and 4294967295 as a uint is four bytes FF.
            const std::int64_t i = static_cast<std::int64_t>(value);
            std::memcpy(raw, &i, 8); // the low bytes come first on this little-endian host
        }
        // Encoding 2 takes the bytes from the highest down: the int 1 lies in raw as 01 00 00 00
        // and is written as 00 00 00 01.
        for (int k = 0; k < size; k++) bytes += static_cast<char>(raw[encoding == 2 ? size - 1 - k : k]);
    };
    for (const Element& element : elements)
        for (const std::vector<double>& row : element.rows)
        {
            // Walks through the row across the properties, as a list takes up a varying number of
            // values. at() throws when a row is shorter than its properties need.
            std::size_t next = 0;
            for (const Property& p : element.properties)
            {
                if (!p.countType)
                {
                    write(p.type, row.at(next++));
                    continue;
                }
                // Read without moving on, since the next line writes the same value as the count.
                // A row of {-1} therefore writes a count of -1 and no items, which is how a
                // negative count gets into a file.
                const int count = static_cast<int>(row.at(next));
                write(p.countType, row.at(next++));
                for (int k = 0; k < count; k++) write(p.type, row.at(next++));
            }
            // The space after the last value becomes "\n", and whatever lineEnd has before its
            // last character goes in front of it. With "\r\n" the row "1 2 " turns into "1 2\r\n";
            // with "\n" nothing is inserted.
            if (encoding == 1)
                bytes.back() = '\n', bytes.insert(bytes.size() - 1, lineEnd, 0, lineEnd.size() - 1);
        }
    return bytes;
}

struct Mesh
{
    std::vector<Point<float, 3>> vertices;
    std::vector<SimplexIndex<2, int>> triangles;
    // Starts at 0, which stands for none of the encodings 1 to 3, so a reader that left it unset
    // would fail the comparison.
    int encoding = 0;
};

// Puts the bytes through a real file, because the reader takes a path. Each vertex is reduced to
// its position, attribute 0 and the only one in Factory. Exceptions of the reader pass on to the
// caller, and some tests expect them.
Mesh ReadTriangles(const std::string& bytes, bool triangulate = false)
{
    const std::string path = WriteTemporaryFile(bytes);
    std::vector<Factory::VertexType> vertices;
    Mesh mesh;
    PLY::ReadTriangles(path, Factory(), vertices, mesh.triangles, &mesh.encoding, triangulate);
    std::remove(path.c_str());
    for (const Factory::VertexType& v : vertices) mesh.vertices.push_back(v.get<0>());
    return mesh;
}

// Points are appended, not replaced: a caller that uses one vector for two files has to clear it
// in between.
std::vector<std::vector<int>> ReadPolygons(const std::string& bytes,
                                           std::vector<Point<float, 3>>* points = nullptr)
{
    const std::string path = WriteTemporaryFile(bytes);
    std::vector<Factory::VertexType> vertices;
    std::vector<std::vector<int>> polygons;
    int encoding;
    PLY::ReadPolygons(path, Factory(), vertices, polygons, &encoding);
    std::remove(path.c_str());
    if (points)
        for (const Factory::VertexType& v : vertices) points->push_back(v.get<0>());
    return polygons;
}

// Plain nested vectors can be compared and printed by EXPECT_EQ. The comparison is exact, without
// a tolerance.
std::vector<std::vector<float>> Coordinates(const Mesh& mesh)
{
    std::vector<std::vector<float>> result;
    for (const Point<float, 3>& p : mesh.vertices) result.push_back({p[0], p[1], p[2]});
    return result;
}

// Corners stay in the order read, so a face that comes back rotated or flipped counts as
// different.
std::vector<std::vector<int>> Corners(const Mesh& mesh)
{
    std::vector<std::vector<int>> result;
    for (const SimplexIndex<2, int>& t : mesh.triangles) result.push_back({t[0], t[1], t[2]});
    return result;
}

// Reads `bytes` as the program does, within `megabytes` of address space, and ends with status 0.
void ReadWithinLimit(const std::string& bytes, std::size_t megabytes = 512)
{
    // The limit is beyond what the process has mapped already (the linked libraries reserve their own).
    std::size_t pages = 0;
    // The first number in statm is the total size of the process in pages. If it cannot be read,
    // pages is 0 and the limit is the allowance alone.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    // The shift turns megabytes into bytes: 512 << 20 is 536870912, added to what is mapped
    // already.
    const std::size_t bytesLimit =
        pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (megabytes << 20);
    // Soft and hard limit are both lowered, which an ordinary process cannot undo. Call this only
    // inside a death test, where it holds for the child process and not for the tests that follow.
    const rlimit limit = {bytesLimit, bytesLimit};
    setrlimit(RLIMIT_AS, &limit);
    ReadTriangles(bytes);
    // Reached only when the reading succeeds. The tests ask for status 2, so a damaged file that
    // is accepted shows up as a wrong status.
    std::exit(0);
}

// Its four vertices make 0 to 3 the range of valid indices, which the expected messages below
// repeat. The two constants after it are the expected results and must change along with it.
const Element Tetrahedron = {"vertex",
                             {{"float", "x"}, {"float", "y"}, {"float", "z"}},
                             {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1.5}}};
const std::vector<std::vector<float>> TetrahedronVertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1.5}};
const std::vector<std::vector<int>> TetrahedronFaces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {2, 0, 3}};

// The defaults give the common form of a face list; other arguments change how it is declared but
// not the triangles, so TetrahedronFaces stays the expected result.
Element Faces(const char* countType = "uchar", const char* indexType = "int",
              const char* name = "vertex_indices")
{
    Element face = {"face", {{indexType, name, countType}}, {}};
    // The leading 3 is the count that MakePly expects in front of the items of a list.
    for (const std::vector<int>& f : TetrahedronFaces)
        face.rows.push_back({3, double(f[0]), double(f[1]), double(f[2])});
    return face;
}

class PlyReadDeathTest : public ::testing::Test
{
protected:
    // In this style the child process runs the test binary anew instead of going on from a fork.
    // The statements before each EXPECT_EXIT are therefore executed again in the child and have to
    // give the same bytes there.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
} // namespace

TEST(PlyRead, SmallMeshInEveryEncoding)
{
    // Header and data are spelt out here instead of coming from MakePly, so a mistake shared by
    // writer and reader could not hide.
    const std::string header = "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
                               "element face 1\nproperty list uchar int vertex_indices\nend_header\n";
    const Mesh ascii = ReadTriangles("ply\nformat ascii 1.0\n" + header + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    EXPECT_EQ(ascii.encoding, 1);
    EXPECT_EQ(Coordinates(ascii), (std::vector<std::vector<float>>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    EXPECT_EQ(Corners(ascii), (std::vector<std::vector<int>>{{0, 1, 2}}));

    // The lengths are given because the literals contain zero bytes, at which a plain C string
    // would end. A vertex takes 3 * 4 = 12 bytes, the face 1 + 3 * 4 = 13.
    const std::string little =
        std::string("\0\0\0\0\0\0\0\0\0\0\0\0", 12) + std::string("\0\0\x80\x3F\0\0\0\0\0\0\0\0", 12) +
        std::string("\0\0\0\0\0\0\x80\x3F\0\0\0\0", 12) + std::string("\x03\0\0\0\0\x01\0\0\0\x02\0\0\0", 13);
    const std::string big =
        std::string("\0\0\0\0\0\0\0\0\0\0\0\0", 12) + std::string("\x3F\x80\0\0\0\0\0\0\0\0\0\0", 12) +
        std::string("\0\0\0\0\x3F\x80\0\0\0\0\0\0", 12) + std::string("\x03\0\0\0\0\0\0\0\x01\0\0\0\x02", 13);
    for (const auto& [format, data, encoding] :
         {std::tuple<const char*, std::string, int>{"binary_little_endian", little, 3},
          std::tuple<const char*, std::string, int>{"binary_big_endian", big, 2}})
    {
        const Mesh mesh = ReadTriangles(std::string("ply\nformat ") + format + " 1.0\n" + header + data);
        EXPECT_EQ(mesh.encoding, encoding);
        EXPECT_EQ(Coordinates(mesh), Coordinates(ascii)) << format;
        EXPECT_EQ(Corners(mesh), Corners(ascii)) << format;
    }
}

TEST(PlyRead, ExporterStylesGiveTheSameMesh)
{
    // Only x, y and z belong to Factory. The five floats after them have to be skipped in each
    // row, or the second vertex would start in the wrong place.
    const Element normalsAndTexture = {"vertex",
                                       {{"float", "x"},
                                        {"float", "y"},
                                        {"float", "z"},
                                        {"float", "nx"},
                                        {"float", "ny"},
                                        {"float", "nz"},
                                        {"float", "s"},
                                        {"float", "t"}},
                                       {{0, 0, 0, -1, 0, 0, 0.5, 0.25},
                                        {1, 0, 0, 1, 0, 0, 1, 0},
                                        {0, 1, 0, 0, 1, 0, 0, 1},
                                        {0, 0, 1.5, 0, 0, 1, 1, 1}}};
    // Four single bytes after the coordinates make a binary row 16 bytes long; the reader must
    // step by the declared sizes.
    const Element colours = {"vertex",
                             {{"float", "x"},
                              {"float", "y"},
                              {"float", "z"},
                              {"uchar", "red"},
                              {"uchar", "green"},
                              {"uchar", "blue"},
                              {"uchar", "alpha"}},
                             {{0, 0, 0, 255, 0, 0, 255},
                              {1, 0, 0, 0, 255, 0, 255},
                              {0, 1, 0, 0, 0, 255, 255},
                              {0, 0, 1.5, 9, 9, 9, 128}}};
    const Element doubles = {"vertex",
                             {{"float64", "x"}, {"float64", "y"}, {"float64", "z"}},
                             {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1.5}}};
    const Element scanned = {
        "vertex",
        {{"float", "x"}, {"float", "y"}, {"float", "z"}, {"float", "confidence"}, {"float", "intensity"}},
        {{0, 0, 0, 1, 0.5}, {1, 0, 0, 1, 0.5}, {0, 1, 0, 0.9, 0.1}, {0, 0, 1.5, 0.2, 0.3}}};
    Element colouredFaces = Faces();
    colouredFaces.properties.push_back({"uchar", "red"});
    colouredFaces.properties.insert(colouredFaces.properties.begin(), {"float", "quality"});
    // A row {3, 0, 2, 1} becomes {0.5, 3, 0, 2, 1, 200}, matching the order quality, list, red.
    // The list now starts behind another property and is followed by one.
    for (std::vector<double>& row : colouredFaces.rows) row.insert(row.begin(), 0.5), row.push_back(200);
    const Element edges = {
        "edge", {{"int", "vertex1"}, {"int", "vertex2"}, {"uchar", "red"}}, {{0, 1, 5}, {1, 2, 6}}};
    const Element materials = {"material", {{"uchar", "ambient_red"}, {"float", "shininess"}}, {{3, 0.5}}};
    // Its list has the same name as that of the faces but belongs to another element, so its
    // values must not turn up as polygons. Rows of 0, 2 and 1 items can be skipped only by reading
    // each count.
    const Element lists = {"range_grid", {{"int", "vertex_indices", "uchar"}}, {{0}, {2, 7, 8}, {1, 9}}};

    struct Case
    {
        const char* style;
        std::vector<Element> elements;
        std::string extraHeader;
        std::string lineEnd;
    };
    // The elements are written in the order given. When faces come first, their indices are read
    // before any vertex is known, and the mesh must still be the same.
    const Case cases[] = {
        {"normals and texture coordinates, unsigned indices",
         {normalsAndTexture, Faces("uchar", "uint")},
         "comment Created by a modeller - www.example.org\n",
         "\n"},
        {"colours with alpha, face quality and colour",
         {colours, colouredFaces},
         "comment VCGLIB generated\n",
         "\n"},
        {"sized keywords and double coordinates", {doubles, Faces("uint8", "int32")}, "", "\n"},
        {"scanner fields, obj_info and CRLF",
         {scanned, Faces()},
         "obj_info num_cols 512\nobj_info num_rows 400\n",
         "\r\n"},
        {"extra elements between and after",
         {Tetrahedron, edges, lists, Faces("ushort", "uint16"), materials},
         "",
         "\n"},
        {"faces before vertices", {Faces("int", "int"), Tetrahedron}, "", "\n"},
        {"vertex_index list with int count", {Tetrahedron, Faces("int", "int", "vertex_index")}, "", "\n"},
    };
    // Each style goes through the three encodings, and the expected mesh is the plain tetrahedron
    // throughout.
    for (const Case& c : cases)
        for (int encoding : {1, 2, 3})
        {
            const Mesh mesh = ReadTriangles(MakePly(encoding, c.elements, c.extraHeader, c.lineEnd));
            EXPECT_EQ(mesh.encoding, encoding);
            EXPECT_EQ(Coordinates(mesh), TetrahedronVertices) << c.style << ", encoding " << encoding;
            EXPECT_EQ(Corners(mesh), TetrahedronFaces) << c.style << ", encoding " << encoding;
        }
}

TEST(PlyRead, FilesWrittenByAnotherProgram)
{
    // Written by meshio 5.0 (ASCII with float coordinates, binary with double ones), with a vertex
    // normal and colour; the expected mesh is what that program reads back.
    const std::vector<std::vector<float>> vertices = {
        {0.1f, -2.5f, 3.f}, {1.f, 0.f, 0.25f}, {-0.75f, 1000.f, 0.f}, {0.f, 0.f, -1.f}, {2.f, 2.f, 2.f}};
    const std::vector<std::vector<int>> triangles = {{0, 1, 2}, {0, 2, 3}, {1, 3, 4}, {4, 3, 2}};
    for (const char* name : {"meshio-ascii.ply", "meshio-binary-double.ply"})
    {
        const Mesh mesh =
            ReadTriangles(ReadWholeFile(std::string(VALDOR_SOURCE_DIR) + "/Tests/Data/Ply/" + name));
        EXPECT_EQ(Coordinates(mesh), vertices) << name;
        EXPECT_EQ(Corners(mesh), triangles) << name;
    }
}

TEST(PlyRead, CoordinatesConvertToFloatAndMissingOnesStayZero)
{
    // 16777217 is 2^24 + 1, which a float cannot hold; it rounds to 16777216. The 255 tells an
    // unsigned byte from a signed one, which would read as -1.
    const Element bytes = {
        "vertex", {{"uchar", "x"}, {"char", "y"}, {"int", "z"}}, {{255, -3, 16777217}, {1, 2, 3}}};
    // y stands before x and z is absent, so values must be placed by name and not by position: the
    // row {0.1, -2.5} gives the point (-2.5, 0.1, 0).
    const Element planar = {"vertex", {{"double", "y"}, {"double", "x"}}, {{0.1, -2.5}, {1e10, 3}}};
    for (int encoding : {1, 2, 3})
    {
        std::vector<Point<float, 3>> points;
        EXPECT_TRUE(ReadPolygons(MakePly(encoding, {bytes}), &points).empty());
        // An assertion that ends the test, because the lines below index into points.
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points[0][0], 255.f);
        EXPECT_EQ(points[0][1], -3.f);
        EXPECT_EQ(points[0][2], 16777216.f);

        // ReadPolygons appends; without this the size below would be 4.
        points.clear();
        ReadPolygons(MakePly(encoding, {planar}), &points);
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points[0][0], -2.5f);
        EXPECT_EQ(points[0][1], 0.1f);
        EXPECT_EQ(points[1][1], 1e10f);
        EXPECT_EQ(points[1][2], 0.f);
    }
}

TEST(PlyRead, PolygonsKeepTheirSizeAndOrder)
{
    // The face without corners stays in the result as an empty polygon, so the position of a
    // polygon is still the number of its face.
    Element quads = {"face", {{"int", "vertex_indices", "uchar"}}, {{4, 0, 1, 2, 3}, {0}, {3, 3, 2, 1}}};
    for (int encoding : {1, 2, 3})
    {
        std::vector<Point<float, 3>> points;
        EXPECT_EQ(ReadPolygons(MakePly(encoding, {Tetrahedron, quads}), &points),
                  (std::vector<std::vector<int>>{{0, 1, 2, 3}, {}, {3, 2, 1}}));
        EXPECT_EQ(points.size(), 4u);
    }
    // Without a vertex element there are no vertices, without faces no polygons; neither is an error.
    std::vector<Point<float, 3>> points;
    // The indices point at vertices that do not exist, and this is no error here: the range is
    // checked by ReadTriangles, not by ReadPolygons.
    EXPECT_EQ(ReadPolygons(MakePly(1, {quads}), &points).size(), 3u);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(ReadTriangles(MakePly(3, {Tetrahedron})).triangles.empty());
    // Elements declared empty need no properties.
    EXPECT_EQ(ReadTriangles("ply\nformat ascii 1.0\nelement nothing 0\nelement vertex 0\nend_header\n")
                  .vertices.size(),
              0u);
}

TEST(PlyRead, ExceptionsForFilesWithoutAMesh)
{
    // Gives the text of the exception, or a fixed phrase when nothing is thrown, so that a missing
    // exception appears as a readable difference in EXPECT_EQ.
    auto what = [](const std::string& fileName) -> std::string
    {
        std::vector<Factory::VertexType> vertices;
        std::vector<SimplexIndex<2, int>> triangles;
        try
        {
            // The encoding pointer may be null when the caller does not want it.
            PLY::ReadTriangles(fileName, Factory(), vertices, triangles, nullptr);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return "no exception";
    };
    // Only a name: nothing is written to this path, so opening it fails.
    const std::string missing = TemporaryPath("");
    EXPECT_EQ(what(missing), "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n"
                             "            could not create read ply file: " +
                                 missing);
    // A property without a name, a header without a format line, a first word in capitals and an
    // empty file: each ends in the same message as a file that is not there.
    for (const char* header : {"ply\nformat ascii 1.0\nelement vertex 2\nproperty float\nend_header\n",
                               "ply\nelement vertex 1\nproperty float x\nend_header\n", "PLY\n", ""})
    {
        const std::string path = WriteTemporaryFile(header);
        EXPECT_EQ(what(path), "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n"
                              "            could not create read ply file: " +
                                  path);
        std::remove(path.c_str());
    }
    // One declared instance is enough for the error, whereas the "nothing 0" element in the test
    // above passes.
    const std::string path = WriteTemporaryFile("ply\nformat ascii 1.0\nelement edge 1\nend_header\n\n");
    EXPECT_EQ(what(path), "[EXCEPTION] Include/Valdor/Ply (Line 270)\n            PLY::ReadPolygons\n"
                          "            could not get element description for: edge");
    std::remove(path.c_str());
    // A count that is not a number throws from the header, while the second file has a sound
    // header and throws at its 64-bit item.
    EXPECT_THROW(ReadTriangles("ply\nformat ascii 1.0\nelement vertex x3\nend_header\n"),
                 std::invalid_argument);
    EXPECT_THROW(ReadTriangles("ply\nformat ascii 1.0\nelement v 1\nproperty int64 a\nend_header\nabc\n"),
                 std::invalid_argument);
}

// The pattern of exactly `text`, in which "@" stands for the temporary file that the test read.
std::string NamingTheFile(const std::string& text)
{
    // The file name is put in after Exactly has made the pattern, because the replacement is
    // itself a pattern and has to keep its special characters. Only the first "@" is replaced; a
    // text without one is returned as it is.
    std::string pattern = Exactly(text);
    const std::size_t at = pattern.find('@');
    return at == std::string::npos ? pattern : pattern.replace(at, 1, "/tmp/[^ ]+\\.ply");
}

TEST_F(PlyReadDeathTest, FacesThatAreNoTrianglesOfTheVertices)
{
    const std::string ply = "Include/Valdor/Ply";
    struct Case
    {
        Element face;
        // The line in Include/Valdor/Ply that reports the error; it is part of the compared text
        // and has to follow changes to that header.
        int line;
        const char* function;
        const char* message;
    };
    // In the second case faces 1 and 2 are both wrong and the message must name face 1, the first.
    // In the last, vertex_indices is a single number and the true list is called "corners", so the
    // face counts as having 0 corners.
    const Case cases[] = {
        {{"face", {{"int", "vertex_indices", "uchar"}}, {{3, 0, 1, 2}, {4, 0, 1, 2, 3}}},
         231,
         "PLY::ReadTriangles",
         "Polygon is not a triangle: 4 != 3\n        Face 1 of @ is a polygon of 4 corners: --triangulate "
         "reads "
         "polygons as fans of triangles"},
        {{"face", {{"int", "vertex_indices", "uchar"}}, {{3, 0, 1, 2}, {3, 0, 4, 2}, {2, 0, 1}}},
         235,
         "PLY::ReadTriangles",
         "Face 1 has vertex index 4 outside 0 .. 3"},
        {{"face", {{"int", "vertex_indices", "uchar"}}, {{3, 0, -1, 2}}},
         235,
         "PLY::ReadTriangles",
         "Face 0 has vertex index -1 outside 0 .. 3"},
        {{"face", {{"int", "vertex_indices", "int"}}, {{3, 0, 1, 2}, {-1}}},
         328,
         "PLY::ReadPolygons",
         "Face 1 has a negative number of vertex indices: -1"},
        // Without a list of indices a face is an empty polygon.
        {{"face", {{"int", "vertex_indices"}, {"int", "corners", "uchar"}}, {{3, 3, 0, 1, 2}}},
         231,
         "PLY::ReadTriangles",
         "Polygon is not a triangle: 0 != 3\n        Face 0 of @ has 0 vertex indices, too few for a "
         "triangle"},
    };
    for (const Case& c : cases)
        for (int encoding : {1, 3})
            EXPECT_EXIT(Handled(
                            [&] {
                                ReadTriangles(MakePly(encoding, {Tetrahedron, c.face}));
                            }),
                        ::testing::ExitedWithCode(2),
                        NamingTheFile(ErrorText(ply, c.line, c.function, c.message)))
                << c.message;
}

TEST_F(PlyReadDeathTest, IndicesBeyond32BitsAreErrorsNamingTheFace)
{
    // Cut to 32 bits, each of them would be vertex 3 or 5 of the tetrahedron; read as a signed
    // 32-bit number, the largest unsigned one would be -1.
    struct Case
    {
        const char* indexType;
        // A double holds these values exactly, as they lie far below 2^53.
        double index;
        // Binary is left out where the type cannot hold the index: 4294967299 needs more than the
        // four bytes of an int or uint, while 4294967295 just fits a uint.
        std::vector<int> encodings;
    };
    const Case cases[] = {{"int", 4294967299.0, {1}},          {"uint", 4294967299.0, {1}},
                          {"uint", 4294967295.0, {1, 2, 3}},   {"int64", 4294967301.0, {1, 2, 3}},
                          {"uint64", 4294967301.0, {1, 2, 3}}, {"int64", -4294967295.0, {1, 3}}};
    for (const Case& c : cases)
        for (int encoding : c.encodings)
        {
            // Face 0 is valid and face 2 is wrong as well, so the message has to name the first
            // face at fault and not the last.
            const Element face = {"face",
                                  {{c.indexType, "vertex_indices", "uchar"}},
                                  {{3, 0, 1, 2}, {3, 0, 1, c.index}, {3, 0, 1, 7}}};
            EXPECT_EXIT(
                Handled(
                    [&] {
                        ReadTriangles(MakePly(encoding, {Tetrahedron, face}));
                    }),
                ::testing::ExitedWithCode(2),
                Exactly(ErrorText("Include/Valdor/Ply", 235, "PLY::ReadTriangles",
                                  "Face 1 has vertex index " +
                                      std::to_string(static_cast<long long>(c.index)) + " outside 0 .. 3")))
                << c.indexType << " " << encoding;
        }
}

TEST_F(PlyReadDeathTest, TriangulatingFansPolygonsAndStillNamesFaces)
{
    // A polygon of n corners gives n - 2 triangles that share its first corner: 3 2 1 0 2 becomes
    // (3, 2, 1), (3, 1, 0) and (3, 0, 2). The three faces give 2 + 1 + 3 = 6.
    const Element polygons = {
        "face", {{"int", "vertex_indices", "uchar"}}, {{4, 0, 1, 2, 3}, {3, 1, 2, 3}, {5, 3, 2, 1, 0, 2}}};
    for (int encoding : {1, 2, 3})
        EXPECT_EQ(Corners(ReadTriangles(MakePly(encoding, {Tetrahedron, polygons}), true)),
                  (std::vector<std::vector<int>>{
                      {0, 1, 2}, {0, 2, 3}, {1, 2, 3}, {3, 2, 1}, {3, 1, 0}, {3, 0, 2}}));

    // The face at fault, counted in faces, not in the triangles that polygons before it gave.
    struct Case
    {
        std::vector<std::vector<double>> rows;
        int line;
        const char* message;
    };
    // In the first case the polygons before the fault give 2 + 3 = 5 triangles, so index 9 is in
    // triangle 5 but in face 2. In the last case the 7 is in the second triangle of its fan, (0,
    // 2, 7), and is reported before the empty face after it.
    const Case cases[] = {
        {{{4, 0, 1, 2, 3}, {5, 0, 1, 2, 3, 0}, {3, 0, 9, 1}, {3, 0, 1, 8}},
         235,
         "Face 2 has vertex index 9 outside 0 .. 3"},
        {{{4, 0, 1, 2, 3}, {2, 0, 1}, {3, 0, 9, 1}},
         231,
         "Polygon is not a triangle: 2 != 3\n        Face 1 of @ has 2 vertex indices, too few for a "
         "triangle"},
        {{{3, 0, 1, 2}, {4, 0, 1, 2, 7}, {0}}, 235, "Face 1 has vertex index 7 outside 0 .. 3"},
    };
    for (const Case& c : cases)
        for (int encoding : {1, 3})
        {
            const Element face = {"face", {{"int", "vertex_indices", "uchar"}}, c.rows};
            EXPECT_EXIT(
                Handled(
                    [&] {
                        ReadTriangles(MakePly(encoding, {Tetrahedron, face}), true);
                    }),
                ::testing::ExitedWithCode(2),
                NamingTheFile(ErrorText("Include/Valdor/Ply", c.line, "PLY::ReadTriangles", c.message)))
                << c.message;
        }
}

TEST_F(PlyReadDeathTest, CountsBeyondTheFileFailWithoutReservingMemory)
{
    const std::string endOfFile =
        ErrorText("Include/Valdor/PlyFile", 1044, "PlyFile::_ascii_get_element", "Unexpected end of file");
    const std::string readFailed =
        ErrorText("Include/Valdor/PlyFile", 1666, "get_binary_item", "fread() failed -- aborting.");
    // At 12 bytes a vertex, the 200 bytes used below hold 16 vertices and 8 bytes of the next, so
    // the reading fails long before the claimed count.
    const std::string vertices = "element vertex 1000000000000\nproperty float x\nproperty float y\n"
                                 "property float z\nend_header\n";
    EXPECT_EXIT(Handled(
                    [&] {
                        ReadWithinLimit("ply\nformat binary_little_endian 1.0\n" + vertices +
                                        std::string(200, '\0'));
                    }),
                ::testing::ExitedWithCode(2), Exactly(readFailed));
    EXPECT_EXIT(Handled([&] { ReadWithinLimit("ply\nformat ascii 1.0\n" + vertices + "1 2 3\n4 5 6\n"); }),
                ::testing::ExitedWithCode(2), Exactly(endOfFile));
    // The largest 64-bit count, to which adding even 1 would wrap round to 0. The element is
    // neither vertex nor face, so skipping its rows must stop at the end of the file too.
    const std::string others = "element edge 18446744073709551615\nproperty int a\nend_header\n";
    EXPECT_EXIT(Handled([&] { ReadWithinLimit("ply\nformat binary_big_endian 1.0\n" + others + "1234"); }),
                ::testing::ExitedWithCode(2), Exactly(readFailed));
    EXPECT_EXIT(Handled([&] { ReadWithinLimit("ply\nformat ascii 1.0\n" + others + "1\n2\n"); }),
                ::testing::ExitedWithCode(2), Exactly(endOfFile));

    // A list count of two thousand million in a file of a few bytes.
    const std::string face = "element face 1\nproperty list int int vertex_indices\nend_header\n";
    EXPECT_EXIT(Handled(
                    [&] {
                        ReadWithinLimit("ply\nformat binary_little_endian 1.0\n" + face +
                                        std::string("\0\0\0\x77\1\0\0\0", 8));
                    }),
                ::testing::ExitedWithCode(2), Exactly(readFailed));
    EXPECT_EXIT(Handled([&] { ReadWithinLimit("ply\nformat ascii 1.0\n" + face + "2000000000 1 2 3\n"); }),
                ::testing::ExitedWithCode(2), Exactly(endOfFile));
    // A list in an element that the mesh does not use: its items are doubles of 8 bytes, and the
    // file has room for one after the count.
    const std::string otherList = "element range 1\nproperty list uint double items\nend_header\n";
    EXPECT_EXIT(Handled(
                    [&]
                    {
                        ReadWithinLimit("ply\nformat binary_big_endian 1.0\n" + otherList +
                                        std::string("\x70\0\0\0\1\2\3\4\5\6\7\x08", 12));
                    }),
                ::testing::ExitedWithCode(2), Exactly(readFailed));

    // Two thousand million faces claimed in 8 MB: room is kept for the triangles the bytes can
    // hold, not for one face a byte (96 MB, beyond the limit).
    const std::string faces = "element face 2147483648\nproperty list uchar int vertex_indices\nend_header\n";
    EXPECT_EXIT(Handled(
                    [&] {
                        ReadWithinLimit("ply\nformat binary_little_endian 1.0\n" + faces +
                                            std::string(8 << 20, '\0'),
                                        32);
                    }),
                ::testing::ExitedWithCode(2), Exactly(readFailed));
    std::string lines;
    // 2^20 lines of 8 bytes are 8 MB of text, and their triangles take 12 MB, which fits into the
    // allowance of 32 MB.
    for (int j = 0; j < (1 << 20); j++) lines += "3 0 1 2\n";
    EXPECT_EXIT(Handled([&] { ReadWithinLimit("ply\nformat ascii 1.0\n" + faces + lines, 32); }),
                ::testing::ExitedWithCode(2), Exactly(endOfFile));

    // A truncated file ends in the error of the element being read.
    const std::string whole = MakePly(3, {Tetrahedron, Faces()});
    // The four faces take 52 bytes at the end. The cuts leave the last face one byte short,
    // without its 13 bytes, the vertices alone, and the header alone: "end_header" and its line
    // end are 11 characters.
    for (std::size_t cut :
         {whole.size() - 1, whole.size() - 13, whole.size() - 52, whole.find("end_header") + 11})
        EXPECT_EXIT(Handled([&] { ReadWithinLimit(whole.substr(0, cut)); }), ::testing::ExitedWithCode(2),
                    Exactly(readFailed))
            << cut;
    const std::string text = MakePly(1, {Tetrahedron, Faces()});
    // The last line, "3 2 0 3" with its line end, has 8 characters. Cutting 4 leaves it
    // incomplete; cutting 9 removes it together with the line end before it, so the third face is
    // still whole and the fourth is missing.
    for (std::size_t cut : {text.size() - 4, text.size() - 9, text.find("end_header") + 11})
        EXPECT_EXIT(Handled([&] { ReadWithinLimit(text.substr(0, cut)); }), ::testing::ExitedWithCode(2),
                    Exactly(endOfFile))
            << cut;
}
