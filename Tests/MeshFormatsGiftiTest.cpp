// Reading GIfTI and FreeSurfer surfaces through Valdor::ReadMesh: hand-made files in every encoding,
// byte order, indexing order and data type give the same surface, and broken ones give errors that
// name the file and what is wrong, before anything is allocated for counts the file cannot hold.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Process.h"
#include "Valdor/MeshFile"

namespace
{
using Real = std::remove_reference_t<decltype(Valdor::TriangleMesh().positions[0][0])>;

// A square of two triangles and a vertex that no triangle uses; the coordinates are exact in float32.
const std::vector<double> SquarePositions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 0.5, 2};
// Corners are zero-based and kept as doubles, so that Raw can encode them like the positions and
// Flat's result compares with them directly.
const std::vector<double> SquareCorners = {0, 1, 2, 0, 2, 3};

// Encodes three bytes at a time as a 24-bit group cut into four 6-bit digits, with '=' filling a
// short last group. The one byte 77 gives the group 0x4D0000, the digits 19 and 16, and so "TQ==".
std::string Base64(const std::string& bytes)
{
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3)
    {
        std::uint32_t group = 0;
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        // Missing bytes enter as zeros, so that the first byte still lands in the top eight of the
        // 24 bits. The cast to unsigned char keeps a byte of 0x80 or more from spreading sign bits
        // over the bytes before it.
        for (std::size_t k = 0; k < 3; k++)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // A group of n bytes fills n + 1 digits, hence k <= n, and the rest is padding.
        for (std::size_t k = 0; k < 4; k++) text += k <= n ? digits[(group >> (18 - 6 * k)) & 63] : '=';
    }
    return text;
}

// Gives a zlib stream, the form that the GZipBase64Binary arrays of these tests carry beneath
// their base64 text.
std::string Compressed(const std::string& bytes)
{
    // compress takes the room available through `size` and leaves the length written there.
    // compressBound is the worst case, so the string has to be cut to `size` afterwards, or zeros
    // would trail the stream.
    uLongf size = compressBound(bytes.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
             bytes.size());
    out.resize(size);
    return out;
}

// The raw bytes of `values` as `type` ("FLOAT32", "INT32", "UINT8", …) in the byte order given.
std::string Raw(const std::vector<double>& values, const std::string& type, bool big)
{
    std::string bytes;
    for (double value : values)
    {
        char word[8];
        int size;
        if (type == "FLOAT32")
        {
            const float f = static_cast<float>(value);
            // The assignment inside the call sets the copy length and the number of bytes kept
            // below in one go.
            std::memcpy(word, &f, size = 4);
        }
        else if (type == "FLOAT64")
            std::memcpy(word, &value, size = 8);
        else
        {
            // The value is truncated toward zero, so 0.5 becomes 0. Keeping the low bytes of the
            // 64-bit integer serves signed and unsigned types alike: −1 as INT32 is four bytes of
            // 0xFF. The low bytes come first in memory on a little-endian host, which this
            // function relies on.
            const long long integer = static_cast<long long>(value);
            std::memcpy(word, &integer, 8);
            // The width is found by the digits in the type's name, with one byte for a name that
            // has none of the three, such as UINT8.
            size = type.find("64") != std::string::npos   ? 8
                   : type.find("32") != std::string::npos ? 4
                   : type.find("16") != std::string::npos ? 2
                                                          : 1;
        }
        std::string little(word, size);
        // The reversal is done value by value; reversing the whole string would also reverse the
        // order of the values.
        if (big) little.assign(little.rbegin(), little.rend());
        bytes += little;
    }
    return bytes;
}

// One DataArray element before encoding. The tests fill it by position, as {intent, values, type,
// encoding, endian, order}, so reordering the fields would change what they mean. Intent and
// values may be left empty where Square sets them.
struct Array
{
    std::string intent;         // POINTSET or TRIANGLE
    std::vector<double> values; // row-major, three a row
    std::string type = "FLOAT32", encoding = "Base64Binary", endian = "LittleEndian", order = "RowMajorOrder";
};

// Turns the values into the element's text: they are first put in the indexing order, then written
// as ASCII, or as bytes that are optionally compressed and last put in base64. The attributes are
// copied from the fields unchecked, so a test can declare a type or an order that no reader knows.
std::string DataArray(const Array& a)
{
    const std::size_t rows = a.values.size() / 3;
    // Column-major storage puts all x first, then all y, then all z. With five rows, the z of
    // vertex 2 moves from index 3·2 + 2 = 8 to 2·5 + 2 = 12.
    std::vector<double> stored = a.values;
    if (a.order == "ColumnMajorOrder")
        for (std::size_t i = 0; i < rows; i++)
            for (std::size_t j = 0; j < 3; j++) stored[j * rows + i] = a.values[3 * i + j];
    // std::to_string writes six decimals, so 0.5 appears as 0.500000; the ASCII error cases search
    // for exactly that text. The byte order has no effect on this branch.
    std::string data;
    if (a.encoding == "ASCII")
        for (std::size_t i = 0; i < stored.size(); i++)
            data += (a.type.rfind("FLOAT", 0) == 0 ? std::to_string(stored[i])
                                                   : std::to_string(static_cast<long long>(stored[i]))) +
                    (i % 3 == 2 ? "\n" : " ");
    else
    {
        const std::string raw = Raw(stored, a.type, a.endian == "BigEndian");
        data = Base64(a.encoding == "GZipBase64Binary" ? Compressed(raw) : raw);
    }
    // The data follows <Data> with no space or line break between, which the tests that overwrite
    // the first characters of the data depend on. The metadata puts a nested element with CDATA
    // before it, which a reader has to pass over.
    return "<DataArray Intent=\"NIFTI_INTENT_" + a.intent + "\" DataType=\"NIFTI_TYPE_" + a.type +
           "\" ArrayIndexingOrder=\"" + a.order + "\" Dimensionality=\"2\" Dim0=\"" + std::to_string(rows) +
           "\" Dim1=\"3\" Encoding=\"" + a.encoding + "\" Endian=\"" + a.endian +
           "\" ExternalFileName=\"\" ExternalFileOffset=\"\">\n<MetaData><MD><Name><![CDATA[Name]]></Name>"
           "<Value><![CDATA[x]]></Value></MD></MetaData>\n<Data>" +
           data + "</Data>\n</DataArray>\n";
}

std::string Gifti(const std::string& arrays)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE GIFTI SYSTEM \"http://www.nitrc.org/frs/download.php/115/gifti.dtd\">\n"
           "<GIFTI Version=\"1.0\" NumberOfDataArrays=\"2\">\n<MetaData/>\n<LabelTable/>\n" +
           arrays + "</GIFTI>\n";
}

// The arrays come by value, so setting their intent and values leaves the caller's untouched. The
// points are written first; a replacement of the first match therefore hits the point array when
// both arrays contain the text.
std::string Square(Array points, Array corners)
{
    points.intent = "POINTSET";
    points.values = SquarePositions;
    corners.intent = "TRIANGLE";
    corners.values = SquareCorners;
    return Gifti(DataArray(points) + DataArray(corners));
}

// Positions and corners of a mesh as doubles, three a row.
std::pair<std::vector<double>, std::vector<double>> Flat(const Valdor::TriangleMesh& mesh)
{
    std::pair<std::vector<double>, std::vector<double>> flat;
    for (const auto& p : mesh.positions)
        for (unsigned d = 0; d < 3; d++) flat.first.push_back(p[d]);
    for (const auto& t : mesh.triangles)
        for (unsigned k = 0; k < 3; k++) flat.second.push_back(t[k]);
    return flat;
}

// Changes the first occurrence alone. If `from` does not occur, replace throws std::out_of_range
// for the position npos, so a case that no longer fits the template fails instead of testing an
// unbroken file.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    return text.replace(text.find(from), from.size(), to);
}

// Returns the text of the exception, or "no error" when the read succeeds, so that an accepted
// broken file shows up as a mismatch in the caller's comparison.
std::string ErrorOf(const std::string& path)
{
    try
    {
        Valdor::ReadMesh(path);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return "no error";
}

// Twelve files, of three encodings, two byte orders and two indexing orders, are compared with the
// same lists. Equality is exact, and the order of vertices and triangles counts too.
TEST(GiftiSurface, EveryEncodingByteOrderAndIndexingOrderGivesTheSameSurface)
{
    for (const char* encoding : {"ASCII", "Base64Binary", "GZipBase64Binary"})
        for (const char* endian : {"LittleEndian", "BigEndian"})
            for (const char* order : {"RowMajorOrder", "ColumnMajorOrder"})
            {
                // `corners` is initialised from the finished `points`, so both arrays share the
                // encoding, byte order and indexing order; the type alone is changed afterwards.
                Array points{"", {}, "FLOAT32", encoding, endian, order}, corners = points;
                corners.type = "INT32";
                // The upper-case suffix also checks that .gii is recognised in any case.
                const std::string path = WriteTemporaryFile(Square(points, corners), ".surf.GII");
                const Valdor::TriangleMesh mesh = Valdor::ReadMesh(path);
                const auto flat = Flat(mesh);
                EXPECT_EQ(flat.first, SquarePositions) << encoding << " " << endian << " " << order;
                EXPECT_EQ(flat.second, SquareCorners) << encoding << " " << endian << " " << order;
                EXPECT_TRUE(mesh.singlePrecision);
            }
}

TEST(GiftiSurface, DataTypesAreConverted)
{
    // A float64 position keeps what the mesh's precision holds of it.
    Array points{"", {}, "FLOAT64", "Base64Binary", "BigEndian"};
    std::string file = Square(points, Array{"", {}, "INT32"});
    std::string raw = Raw(SquarePositions, "FLOAT64", true);
    // Overwrites the first eight bytes, the x of vertex 0, with 1/3, which neither float nor
    // double holds exactly. Square sets its own values, so the change has to be patched into the
    // finished file.
    raw.replace(0, 8, Raw({1.0 / 3}, "FLOAT64", true));
    // The encoded points are computed again to find them in the file. Both encodings are of 120
    // bytes and so 160 characters long, which lets the length of the new text serve as the length
    // to replace.
    const std::size_t at = file.find(Base64(Raw(SquarePositions, "FLOAT64", true)));
    ASSERT_NE(at, std::string::npos);
    file.replace(at, Base64(raw).size(), Base64(raw));
    Valdor::TriangleMesh mesh = Valdor::ReadMesh(WriteTemporaryFile(file, ".gii"));
    // Rounding 1/3 to Real makes the expectation hold whether the mesh stores floats or doubles.
    EXPECT_EQ(mesh.positions[0][0], static_cast<Real>(1.0 / 3));
    EXPECT_FALSE(mesh.singlePrecision);

    for (const char* type : {"UINT8", "INT8", "UINT16", "INT16", "UINT32", "INT64", "UINT64"})
    {
        Array corners{"", {}, type, "GZipBase64Binary", "BigEndian"};
        // The points are INT16, so Raw truncates the last vertex from (0.5, 0.5, 2) to (0, 0, 2),
        // as expected below. They are also plain little-endian base64 beside compressed big-endian
        // corners, so each array's own attributes have to be followed.
        const auto flat =
            Flat(Valdor::ReadMesh(WriteTemporaryFile(Square(Array{"", {}, "INT16"}, corners), ".gii")));
        EXPECT_EQ(flat.first, std::vector<double>({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 2})) << type;
        EXPECT_EQ(flat.second, SquareCorners) << type;
    }
}

TEST(GiftiSurface, BrokenFilesAreRefusedWithTheFileAndTheProblem)
{
    const std::string good = Square(Array{}, Array{"", {}, "INT32"});
    const auto replaced = [&](const std::string& from, const std::string& to)
    { return Replaced(good, from, to); };
    const std::size_t start = good.find("<DataArray");
    // 13 is the length of the closing tag, 12, and the line break after it.
    const std::string pointArray = good.substr(start, good.find("</DataArray>") + 13 - start);
    const std::string compressed = Square(Array{}, Array{"", {}, "INT32", "GZipBase64Binary"});
    struct Case
    {
        const char* name;
        std::string bytes, error;
    };
    const Case cases[] = {
        {"not XML", "ply\nformat ascii 1.0\n",
         " line 1: not a GIfTI file: its XML is not well-formed (syntax error)"},
        {"another root", "<?xml version=\"1.0\"?><html></html>",
         " line 1: not a GIfTI file: its root element is <html>"},
        {"cut short", good.substr(0, good.size() / 2), ": not a GIfTI file: its XML is not well-formed"},
        {"no triangles", Gifti(pointArray),
         ": the GIfTI file has no NIFTI_INTENT_TRIANGLE array, so it holds no surface"},
        {"two point sets",
         replaced("<GIFTI Version=\"1.0\" NumberOfDataArrays=\"2\">", "<GIFTI>" + pointArray),
         ": a second NIFTI_INTENT_POINTSET array (the first begins on line 3): a surface has one"},
        {"entities",
         replaced("<!DOCTYPE GIFTI SYSTEM \"http://www.nitrc.org/frs/download.php/115/gifti.dtd\">",
                  "<!DOCTYPE GIFTI [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"),
         " line 2: the file declares XML entities, which a GIfTI file has no use for and which are not read"},
        {"external entity",
         replaced("<!DOCTYPE GIFTI SYSTEM \"http://www.nitrc.org/frs/download.php/115/gifti.dtd\">",
                  "<!DOCTYPE GIFTI [<!ENTITY x SYSTEM \"/etc/passwd\">]>"),
         " line 2: the file declares XML entities"},
        {"one column", replaced("Dim1=\"3\"", "Dim1=\"1\""),
         " line 6: the NIFTI_INTENT_POINTSET array is not of N rows and 3 columns"},
        {"more rows than data", replaced("Dim0=\"5\"", "Dim0=\"6\""),
         " line 6: the NIFTI_INTENT_POINTSET array has 60 bytes of data, but its dimensions and type give "
         "72"},
        {"compressed bomb", Replaced(compressed, "Dim0=\"2\"", "Dim0=\"100000000\""),
         "the NIFTI_INTENT_TRIANGLE array declares 1200000000 bytes of data, more than its"},
        {"corner out of range",
         replaced(Base64(Raw(SquareCorners, "INT32", false)),
                  Base64(Raw({0, 1, 2, 0, 2, 5}, "INT32", false))),
         "the NIFTI_INTENT_TRIANGLE array has a corner outside the vertex list in triangle 1: 5 (the surface "
         "has 5 vertices)"},
        {"real corners", replaced("NIFTI_TYPE_INT32", "NIFTI_TYPE_FLOAT32"),
         "the NIFTI_INTENT_TRIANGLE array holds NIFTI_TYPE_FLOAT32 values, but triangle corners are "
         "integers"},
        {"unknown type", replaced("NIFTI_TYPE_FLOAT32", "NIFTI_TYPE_COMPLEX64"),
         "the NIFTI_INTENT_POINTSET array has a DataType that is not read: \"NIFTI_TYPE_COMPLEX64\""},
        {"external data", replaced("Encoding=\"Base64Binary\"", "Encoding=\"ExternalFileBinary\""),
         "keeps its values in an external file (), which is not read"},
        {"no byte order", replaced("Endian=\"LittleEndian\"", "Endian=\"\""),
         "has an Endian that is neither LittleEndian nor BigEndian: \"\""},
        {"bad indexing order", replaced("RowMajorOrder", "DiagonalOrder"),
         "has an ArrayIndexingOrder that is neither RowMajorOrder nor ColumnMajorOrder"},
        {"not base64", replaced("<Data>", "<Data>*"),
         "the NIFTI_INTENT_POINTSET array has data that is not base64 text"},
        {"corrupt compressed data",
         std::string(compressed).replace(compressed.rfind("<Data>") + 6, 4, "AAAA"),
         "the NIFTI_INTENT_TRIANGLE array has compressed data that zlib cannot inflate"},
    };
    for (const Case& c : cases)
    {
        const std::string path = WriteTemporaryFile(c.bytes, ".gii");
        const std::string error = ErrorOf(path);
        // rfind with position 0 tests for a prefix. The case's text is then sought anywhere,
        // because some cases leave out the line number that comes between.
        EXPECT_EQ(error.rfind("[ERROR] " + path, 0), 0u) << c.name << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        // The first line break must be the last character, so the message is a single line.
        EXPECT_EQ(error.find('\n'), error.size() - 1) << c.name;
    }
    // ASCII data with a value too few or too many, or a word that is no number.
    Array ascii{"", {}, "FLOAT32", "ASCII"};
    // The first "</Data>" and the coordinates belong to the point array, so the three changes
    // below give it 16 values, 14 values, and a word among its 15.
    const std::string text = Square(ascii, Array{"", {}, "INT32", "ASCII"});
    for (const auto& [from, to, error] : std::vector<std::array<std::string, 3>>{
             {"</Data>", " 7</Data>", "has more than the 15 values its dimensions give"},
             {"0.500000 0.500000 2.000000", "0.500000 0.500000", "has 14 values, but its dimensions give 15"},
             {"0.500000 0.500000 2.000000", "0.500000 0.500000 two",
              "has a value that is not a number: two"}})
    {
        // A fresh copy for each case keeps the changes from adding up.
        std::string bytes = text;
        bytes.replace(bytes.find(from), from.size(), to);
        EXPECT_NE(ErrorOf(WriteTemporaryFile(bytes, ".gii")).find("the NIFTI_INTENT_POINTSET array " + error),
                  std::string::npos)
            << ErrorOf(WriteTemporaryFile(bytes, ".gii"));
    }
}

// Builds the three magic bytes, a text ended by two line breaks, two big-endian counts, and then
// the big-endian floats and corners. A negative count means the true one, taken from the data;
// another value lets the header claim what the file does not hold.
std::string FreeSurfer(const std::vector<double>& positions, const std::vector<double>& corners,
                       long long vertexCount = -1, long long triangleCount = -1)
{
    const auto big32 = [](std::uint32_t word)
    {
        return std::string{static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                           static_cast<char>(word >> 8), static_cast<char>(word)};
    };
    // The literal is split because a hexadecimal escape runs on over hexadecimal digits: joined,
    // the 'c' of "created" would become part of \xFE.
    std::string bytes = "\xFF\xFF\xFE"
                        "created by hand on a day\n\n";
    // The parameter is a long long, so that 0xFFFFFFFF arrives as 4294967295 and is not mistaken
    // for the −1 that asks for the true count.
    bytes += big32(static_cast<std::uint32_t>(vertexCount < 0 ? positions.size() / 3 : vertexCount));
    bytes += big32(static_cast<std::uint32_t>(triangleCount < 0 ? corners.size() / 3 : triangleCount));
    return bytes + Raw(positions, "FLOAT32", true) + Raw(corners, "INT32", true);
}

TEST(FreeSurferSurface, IsKnownByItsMagicNumberWhateverItsName)
{
    // With a tag after the triangles, as FreeSurfer writes the volume geometry.
    const std::string bytes = FreeSurfer(SquarePositions, SquareCorners) + "\0\0\0\x14valid = 1\n";
    // Several names carry the suffix of another format and the last has none, so the content has
    // to decide before the suffix does.
    for (const char* name : {"-lh.white", "-rh.pial", ".ply", ".obj", ".txt", ""})
    {
        const Valdor::TriangleMesh mesh = Valdor::ReadMesh(WriteTemporaryFile(bytes, name));
        const auto flat = Flat(mesh);
        EXPECT_EQ(flat.first, SquarePositions) << name;
        EXPECT_EQ(flat.second, SquareCorners) << name;
        EXPECT_TRUE(mesh.singlePrecision) << name;
    }
}

TEST(FreeSurferSurface, BrokenFilesAreRefusedBeforeAllocating)
{
    const std::string good = FreeSurfer(SquarePositions, SquareCorners);
    struct Case
    {
        std::string bytes, error;
    };
    // The header takes 3 + 26 bytes and the counts 8, so 30 bytes end within the vertex count.
    // Vertices and triangles take 12 bytes each: 5·12 + 2·12 = 84, and 2000000000 of both need
    // 48000000000, a size beyond 32 bits. The corner −1 is stored as four 0xFF bytes and must be
    // read as signed.
    const Case cases[] = {
        {"\xFF\xFF\xFE"
         "no line end",
         ": the FreeSurfer surface ends before its vertex and triangle counts"},
        {good.substr(0, 30), ": the FreeSurfer surface ends before its vertex and triangle counts"},
        {good.substr(0, good.size() - 1), ": the FreeSurfer surface declares 5 vertices and 2 triangles, "
                                          "which need 84 bytes after its header, "
                                          "but the file has 83"},
        {FreeSurfer(SquarePositions, SquareCorners, 2000000000, 2000000000),
         ": the FreeSurfer surface declares 2000000000 vertices and 2000000000 triangles, which need "
         "48000000000 bytes after its header, but the file has 84"},
        {FreeSurfer(SquarePositions, SquareCorners, 0xFFFFFFFFu, 1),
         ": the FreeSurfer surface declares 4294967295 vertices and 1 triangles, more than 32-bit indices "
         "can count"},
        {FreeSurfer(SquarePositions, {0, 1, 2, 0, 2, -1}),
         ": triangle 1 of the FreeSurfer surface has a corner outside the vertex list: -1 (the surface has 5 "
         "vertices)"},
        {"\xFF\xFF\xFF" + good.substr(3), ": a FreeSurfer quadrangle surface, which is not read"},
    };
    for (const Case& c : cases)
    {
        const std::string path = WriteTemporaryFile(c.bytes, "-lh.white");
        // The expected text has to follow the path directly, though the message may go on after
        // it.
        EXPECT_EQ(ErrorOf(path).rfind("[ERROR] " + path + c.error, 0), 0u) << ErrorOf(path);
    }
}
} // namespace
