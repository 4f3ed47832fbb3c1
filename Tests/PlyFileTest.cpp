// The PLY file object: type keywords, the header parser, the line splitter, property requests,
// element reading in the three encodings with its conversions, and raw blocks of other elements.
#include <gtest/gtest.h>

#include "DeathTestText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Valdor/PlyFile"

namespace
{

// Gives null when the header is rejected, so callers test the pointer before using it. The parser
// needs a vector for the element names, and the local one takes them when the caller passes none.
std::unique_ptr<PlyFile> Header(const std::string& bytes, std::vector<std::string>* names = nullptr)
{
    std::vector<std::string> ignored;
    return PlyFile::read_header(FileOf(bytes), names ? *names : ignored);
}

// The three lines of an error raised in Include/Valdor/PlyFile, as standard error shows them.
std::string PlyFileError(int line, const std::string& function, const std::string& message)
{
    // The second and third lines are indented by eight spaces, the width of "[ERROR]" plus one.
    // The line number is part of the compared text, so the numbers the tests pass must agree with
    // those the library reports.
    return "[ERROR] Include/Valdor/PlyFile (Line " + std::to_string(line) + ")\n        " + function +
           "\n        " + message + "\n";
}

template<typename T> T At(const void* record, int offset)
{
    T value;
    // Copying the bytes allows any offset, including ones not aligned for T such as the offset 1
    // used in the store test, where reading through a cast pointer would be undefined behaviour.
    std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof(T));
    return value;
}

PlyPropertyInfo Request(const char* name, int memoryType, int offset)
{
    // The file type stays invalid because it comes from the header; a request decides just the
    // type and the place in memory.
    return {name, PLY_INVALID, memoryType, offset, 0, PLY_INVALID, PLY_INVALID, 0};
}

// The offset is where the pointer to the list's array goes and countOffset is where its length
// goes. Both lie in the caller's record and must not overlap.
PlyPropertyInfo ListRequest(const char* name, int memoryType, int offset, int countType, int countOffset)
{
    return {name, PLY_INVALID, memoryType, offset, 1, PLY_INVALID, countType, countOffset};
}

class PlyDeathTest : public ::testing::Test
{
protected:
    // In this style the child process runs the test program again from its start up to the death
    // test, instead of going on from a bare fork, which is more reliable when threads exist.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
} // namespace

TEST(PlyTypes, KeywordsGiveTheirCodesAndOthersGiveZero)
{
    // A keyword's position plus one is its code, so the order here is part of the test: "char" is
    // 1 and "float64" is 20. The last ten are the names with explicit widths.
    const char* keywords[] = {"char",      "short",  "int",    "longlong", "uchar",   "ushort", "uint",
                              "ulonglong", "float",  "double", "int8",     "uint8",   "int16",  "uint16",
                              "int32",     "uint32", "int64",  "uint64",   "float32", "float64"};
    for (int code = 1; code <= 20; code++)
        EXPECT_EQ(type_from_name(keywords[code - 1]), code) << keywords[code - 1];
    for (const char* word : {"invalid", "Float", "", "int 8", "list", "float16"})
        EXPECT_EQ(type_from_name(word), 0);

    // Indexed by the code itself, with 0 for the invalid type in front. Codes 11 to 20 repeat the
    // sizes in the order of the width names, so 12 (uint8) is 1 byte and 20 (float64) is 8.
    const int sizes[] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    for (int code = 0; code <= 20; code++) EXPECT_EQ(ply_type_size(code), sizes[code]) << code;
}

TEST(PlyHeader, ValidityFormatAndVersion)
{
    struct Case
    {
        const char* header;
        bool valid;
        int encoding;
        float version;
    };
    // Extra words are accepted after "ply" but not on the format line, which needs exactly three
    // words. Of the version the leading number counts, so "2.5abc" gives 2.5 and "x" gives 0, and
    // a second format line replaces the first. Rejected headers have zeros that are never
    // compared.
    const Case cases[] = {
        {"ply\nformat ascii 1.0\nend_header\n", true, 1, 1.0f},
        {"ply extra words\nformat ascii 1.0\nend_header\n", true, 1, 1.0f},
        {"ply\nformat binary_big_endian 1.0\nend_header\n", true, 2, 1.0f},
        {"ply\nformat binary_little_endian 1.0\nend_header\n", true, 3, 1.0f},
        {"ply\nformat ascii 2.5abc\nend_header\n", true, 1, 2.5f},
        {"ply\nformat ascii x\nend_header\n", true, 1, 0.0f},
        {"ply\nformat ascii 1.0\nformat binary_big_endian 1.1\nend_header\n", true, 2, 1.1f},
        {"ply\nformat ascii 1.0\nfoo bar\nend_header\n", true, 1, 1.0f}, // unknown keywords are ignored
        {"ply\nformat ascii 1.0\n", true, 1, 1.0f},                      // the file may end the header
        {"ply\r\nformat\tascii 1.0\r\nend_header\r\n", true, 1, 1.0f},   // CRLF and tabs separate words
        {"PLY\nformat ascii 1.0\nend_header\n", false, 0, 0},
        {"\nply\nformat ascii 1.0\nend_header\n", false, 0, 0},
        {"", false, 0, 0},
        {"ply\nformat ascii\nend_header\n", false, 0, 0},
        {"ply\nformat ascii 1.0 x\nend_header\n", false, 0, 0},
        {"ply\nformat utf8 1.0\nend_header\n", false, 0, 0},
        {"ply\nend_header\n", false, 0, 0}, // no format line
        {"ply\nformat ascii 1.0\nelement vertex\nend_header\n", false, 0, 0},
        {"ply\nformat ascii 1.0\nproperty float x\nend_header\n", false, 0, 0},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty float\nend_header\n", false, 0, 0},
        {"ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int\nend_header\n", false, 0, 0},
    };
    for (const Case& c : cases)
    {
        const std::unique_ptr<PlyFile> ply = Header(c.header);
        // Ends the test on a wrong verdict, which keeps the lines below from using a null pointer.
        ASSERT_EQ(ply != nullptr, c.valid) << c.header;
        if (!ply) continue;
        EXPECT_EQ(ply->encoding, c.encoding) << c.header;
        EXPECT_EQ(ply->version, c.version) << c.header;
    }
}

TEST(PlyHeader, ElementsAndPropertiesInHeaderOrder)
{
    std::vector<std::string> names;
    // Surplus words after a complete element or property line are ignored, and the name "vertex"
    // is declared twice on purpose for the lookups below.
    const std::unique_ptr<PlyFile> ply =
        Header("ply\nformat ascii 1.0\nelement vertex 8 extra\nproperty float32 x\nproperty int32 y\n"
               "property foo z\nelement face 2\nproperty list uchar int vertex_indices more\n"
               "element vertex 5\nend_header\n",
               &names);
    ASSERT_TRUE(ply);
    EXPECT_EQ(names, (std::vector<std::string>{"vertex", "face", "vertex"}));
    ASSERT_EQ(ply->elements.size(), 3u);
    const PlyElementInfo& vertex = ply->elements[0];
    EXPECT_EQ(vertex.count, 8u);
    ASSERT_EQ(vertex.properties.size(), 3u);
    EXPECT_EQ(vertex.properties[0].info.name, "x");
    EXPECT_EQ(vertex.properties[0].info.file_type, PLY_FLOAT32);
    EXPECT_EQ(vertex.properties[1].info.file_type, PLY_INT32);
    EXPECT_EQ(vertex.properties[2].info.file_type, PLY_INVALID); // unknown keywords are accepted
    for (const PlyPropertySlot& slot : vertex.properties)
    {
        EXPECT_EQ(slot.info.is_list, 0);
        EXPECT_EQ(slot.info.count_file_type, 0);
        EXPECT_FALSE(slot.store);
    }
    // -1 means that no block for the remaining properties has been laid out in the record.
    EXPECT_EQ(vertex.other_offset, -1);

    const PlyPropertyInfo& list = ply->elements[1].properties.at(0).info;
    EXPECT_EQ(list.name, "vertex_indices");
    EXPECT_EQ(list.count_file_type, PLY_UCHAR);
    EXPECT_EQ(list.file_type, PLY_INT);
    EXPECT_EQ(list.is_list, 1);

    // The first of two elements of one name wins every lookup.
    EXPECT_EQ(ply->lookup_element("vertex"), &ply->elements[0]);
    EXPECT_EQ(ply->lookup_element("Vertex"), nullptr);
    // Starts at a value neither lookup can give, so that 8 for the known element and 0 for the
    // unknown one both prove a write.
    std::uint64_t count = 99;
    EXPECT_EQ(ply->describe_element("vertex", count).size(), 3u);
    EXPECT_EQ(count, 8u);
    EXPECT_TRUE(ply->describe_element("edge", count).empty());
    EXPECT_EQ(count, 0u);

    // Preset to a position that does not exist, for the same reason: the lookup must set 1 when it
    // finds the name and -1 when it does not.
    int index = 7;
    EXPECT_EQ(PlyFile::lookup_property(ply->elements[0], "y", index), &ply->elements[0].properties[1]);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(PlyFile::lookup_property(ply->elements[0], "w", index), nullptr);
    EXPECT_EQ(index, -1);
}

TEST(PlyHeader, ElementCountsConvertAsUnsigned64BitNumbers)
{
    EXPECT_EQ(
        Header("ply\nformat ascii 1.0\nelement v 18446744073709551615\nend_header\n")->elements[0].count,
        UINT64_MAX);
    // A minus sign is accepted and wraps round modulo 2 to the 64th, so -1 becomes the largest
    // count. The temporary file object lives until the end of the statement, long enough for its
    // count to be read.
    EXPECT_EQ(Header("ply\nformat ascii 1.0\nelement v -1\nend_header\n")->elements[0].count, UINT64_MAX);
    EXPECT_EQ(Header("ply\nformat ascii 1.0\nelement v 12abc\nend_header\n")->elements[0].count, 12u);
    // Caught by hand because the text is checked along with the type, and FAIL reports the case
    // where nothing is thrown.
    try
    {
        Header("ply\nformat ascii 1.0\nelement vertex abc\nend_header\n");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_STREQ(e.what(), "invalid stoull argument");
    }
    try
    {
        // This number is 2 to the 64th, one more than the largest count accepted above.
        Header("ply\nformat ascii 1.0\nelement vertex 18446744073709551616\nend_header\n");
        FAIL() << "no exception";
    }
    catch (const std::out_of_range& e)
    {
        EXPECT_STREQ(e.what(), "stoull argument out of range");
    }
}

TEST(PlyHeader, CommentsAndObjectInfoKeepTheirText)
{
    const std::unique_ptr<PlyFile> ply =
        Header("ply\nformat ascii 1.0\ncomment   made by hand\ncomment\ncomment\tTAB  inside \r\n"
               "obj_info  num_cols 1\nobj_info\nend_header\n");
    ASSERT_TRUE(ply);
    // Blanks between the keyword and the text are dropped, while those inside and at the end stay.
    // The third comment ends in two spaces: one is its own and the other stands for the carriage
    // return. A keyword with no text gives an empty entry, so the number of lines is kept.
    EXPECT_EQ(ply->comments, (std::vector<std::string>{"made by hand", "", "TAB  inside  "}));
    EXPECT_EQ(ply->object_info, (std::vector<std::string>{"num_cols 1", ""}));
}

TEST(PlyHeader, BlankLineEndsTheHeaderAndDataStartsAfterIt)
{
    // The fourth line holds a single space and so has no words, which is what ends the header.
    // Element b is then never declared.
    const std::string header = "ply\nformat ascii 1.0\nelement a 1\n \nelement b 1\n";
    std::vector<std::string> names;
    const std::unique_ptr<PlyFile> ply = Header(header + "end_header\n", &names);
    ASSERT_TRUE(ply);
    EXPECT_EQ(names, std::vector<std::string>{"a"});
    // The stream must stand right behind the blank line, so the line for element b is still to be
    // read, as data.
    EXPECT_EQ(ply->stream.position(), header.size() - std::strlen("element b 1\n"));
    EXPECT_EQ(split_line(ply->stream).text, "element b 1");

    const std::string full = "ply\r\nformat binary_little_endian 1.0\r\nend_header\r\n";
    const std::unique_ptr<PlyFile> binary = Header(full + "\x01\x02");
    ASSERT_TRUE(binary);
    // Binary data begins with the byte after the header's last line feed. One byte too many or too
    // few here would shift every value that follows.
    EXPECT_EQ(binary->stream.position(), full.size());
    EXPECT_EQ(binary->stream.bytes_left(), 2u);
}

TEST(PlySplitLine, WordsTextAndTheLineBufferCut)
{
    const std::string longWord(4093, 'A');
    // With 4093 letters in front, B is character 4094, C is 4095 and DE is what remains. The next
    // two lines lie exactly at the limit and one above it.
    const std::string bytes = "  one\ttwo\r\n\n" + longWord + "BCDE\n" + std::string(4094, 'x') + "\n" +
                              std::string(4095, 'y') + "\nlast";
    PlyStream stream(FileOf(bytes));
    auto words = [](const PlyLine& line)
    { return std::vector<std::string>(line.words.begin(), line.words.end()); };

    const PlyLine* line = &split_line(stream);
    EXPECT_EQ(words(*line), (std::vector<std::string>{"one", "two"}));
    // Tabs and the carriage return become spaces and the line feed goes, while leading blanks stay
    // in the text although they form no word.
    EXPECT_EQ(line->text, "  one two ");
    line = &split_line(stream);
    EXPECT_TRUE(line->words.empty());
    EXPECT_EQ(line->text, "");
    // 4094 characters form a line, the 4095th is dropped, the rest is the next line.
    line = &split_line(stream);
    EXPECT_EQ(words(*line), std::vector<std::string>{longWord + "B"});
    EXPECT_EQ(line->text, longWord + "B ");
    EXPECT_EQ(words(split_line(stream)), std::vector<std::string>{"DE"});
    // A line of exactly 4094 characters is whole.
    EXPECT_EQ(words(split_line(stream)), std::vector<std::string>{std::string(4094, 'x')});
    // One of 4095 loses its last character and leaves its line feed as an empty line.
    EXPECT_EQ(words(split_line(stream)), std::vector<std::string>{std::string(4094, 'y')});
    // The 4095th y was the dropped character, so the next read starts at the line feed. A
    // maintainer who counts lines has to expect this additional empty one.
    EXPECT_TRUE(split_line(stream).words.empty());
    // The last line is returned whole although no line feed ends it.
    EXPECT_EQ(words(split_line(stream)), std::vector<std::string>{"last"});
    // At the end of the file the words and the text are empty, just as for a blank line, so these
    // two alone do not tell the cases apart.
    line = &split_line(stream);
    EXPECT_TRUE(line->words.empty());
    EXPECT_TRUE(line->text.empty());
}

TEST(PlyOpen, NameGetsPlySuffixUnlessItEndsSo)
{
    // A writable array is needed, because mkdtemp replaces the X characters in place.
    char directory[] = "/tmp/valdor-ply-open-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string base = directory;
    const std::string header = "ply\nformat binary_big_endian 1.5\nelement vertex 0\nend_header\n";
    // A suffix in any case is the file's own: SCAN.PLY is opened as it is, not as SCAN.PLY.ply.
    for (const char* name : {"mesh.ply", "a.ply", "ply.ply", "SCAN.PLY", "x.Ply"})
    {
        // These are the names on disk. "mesh" and "ply" are later opened without their suffix and
        // must lead to mesh.ply and ply.ply.
        std::FILE* file = std::fopen((base + "/" + name).c_str(), "wb");
        std::fputs(header.c_str(), file);
        std::fclose(file);
    }
    for (const char* name : {"mesh", "a.ply", "ply", "SCAN.PLY", "x.Ply"})
    {
        std::vector<std::string> names;
        int encoding = 0;
        float version = 0;
        // Opening from inside the directory tests names shorter than four characters.
        char* cwd = getcwd(nullptr, 0);
        // With a null buffer getcwd allocates the result, so it is copied into a string and then
        // freed.
        const std::string previous = cwd;
        std::free(cwd);
        ASSERT_EQ(chdir(directory), 0);
        const std::unique_ptr<PlyFile> ply = PlyFile::open_read(name, names, encoding, version);
        // The old directory is restored before the pointer is checked, because a failed assertion
        // returns at once and would leave later tests running in the temporary directory.
        ASSERT_EQ(chdir(previous.c_str()), 0);
        ASSERT_TRUE(ply) << name;
        EXPECT_EQ(encoding, 2);
        EXPECT_EQ(version, 1.5f);
        EXPECT_EQ(names, std::vector<std::string>{"vertex"});
    }
    std::vector<std::string> names;
    int encoding;
    float version;
    // A file that cannot be opened gives null here and no exception.
    EXPECT_FALSE(PlyFile::open_read(base + "/missing", names, encoding, version));
    for (const char* name : {"mesh.ply", "a.ply", "ply.ply", "SCAN.PLY", "x.Ply"})
        std::remove((base + "/" + name).c_str());
    // rmdir removes empty directories only, so the files have to go first.
    rmdir(directory);
}

TEST(PlyRequest, TakesMemoryLayoutAndKeepsFileTypes)
{
    const std::unique_ptr<PlyFile> ply =
        Header("ply\nformat ascii 1.0\nelement vertex 1\nproperty double x\nelement face 1\n"
               "property list uchar int vertex_indices\nend_header\n");
    ply->request_property("vertex", Request("x", PLY_FLOAT, 4));
    // A request also makes its element the current one, which is the one read_element reads next.
    EXPECT_EQ(ply->current_element, &ply->elements[0]);
    const PlyPropertySlot& x = ply->elements[0].properties[0];
    EXPECT_TRUE(x.store);
    // The two types stay apart so that reading can convert: the file holds a double and the record
    // gets a float.
    EXPECT_EQ(x.info.file_type, PLY_DOUBLE);
    EXPECT_EQ(x.info.memory_type, PLY_FLOAT);
    EXPECT_EQ(x.info.offset, 4);

    PlyPropertyInfo list = ListRequest("vertex_indices", PLY_SHORT, 8, PLY_UINT, 2);
    // The list flag and the file's count type are set wrong on purpose. The header's values must
    // win, since the layout of the file does not depend on what the caller asks for.
    list.is_list = 0;
    list.count_file_type = PLY_DOUBLE;
    ply->request_property("face", list);
    const PlyPropertyInfo& stored = ply->elements[1].properties[0].info;
    EXPECT_EQ(stored.is_list, 1);
    EXPECT_EQ(stored.count_file_type, PLY_UCHAR);
    EXPECT_EQ(stored.file_type, PLY_INT);
    EXPECT_EQ(stored.memory_type, PLY_SHORT);
    EXPECT_EQ(stored.count_memory_type, PLY_UINT);
    EXPECT_EQ(stored.count_offset, 2);

    // An undeclared name changes nothing but the current element.
    ply->request_property("vertex", Request("w", PLY_INT, 0));
    EXPECT_EQ(ply->current_element, &ply->elements[0]);
    EXPECT_EQ(ply->elements[0].properties.size(), 1u);
    // Still the type from the first request: the undeclared w did not touch the slot of x.
    EXPECT_EQ(x.info.memory_type, PLY_FLOAT);
}

TEST(PlyItems, AsciiWordsConvertByType)
{
    struct Case
    {
        const char* word;
        int type;
        std::int32_t asInt;
        std::uint32_t asUint;
        std::int64_t asInt64;
        double asDouble;
    };
    // Integer types parse the leading integer, so "3.9" gives 3 in every form, even as a double.
    // Nothing is narrowed to the declared width yet: 300 stays 300 for uchar. Values too wide for
    // an int keep their low 32 bits, so 4294967295 becomes -1 and the smallest 64-bit number
    // becomes 0. For float types the integers are cut towards zero, -2.7 to -2, and as unsigned
    // that is 4294967296 - 2 = 4294967294.
    const Case cases[] = {
        {"3.9", PLY_INT, 3, 3, 3, 3.0},
        {"-7", PLY_CHAR, -7, 4294967289u, -7, -7.0},
        {"300", PLY_UCHAR, 300, 300, 300, 300.0},
        {"12abc", PLY_INT16, 12, 12, 12, 12.0},
        {"abc", PLY_INT32, 0, 0, 0, 0.0},
        {"4294967295", PLY_UINT, -1, 4294967295u, 4294967295, 4294967295.0},
        {"-1", PLY_UINT32, -1, 4294967295u, 4294967295, 4294967295.0},
        {"-2.7", PLY_FLOAT, -2, 4294967294u, -2, -2.7},
        {"1e3x", PLY_DOUBLE, 1000, 1000, 1000, 1000.0},
        {"-9223372036854775808", PLY_INT64, 0, 0, INT64_MIN, -9223372036854775808.0},
        {"18446744073709551615", PLY_UINT64, -1, 4294967295u, -1, 18446744073709551615.0},
    };
    for (const Case& c : cases)
    {
        const PlyItemValues v = get_ascii_item(c.word, c.type);
        EXPECT_EQ(v.as_int, c.asInt) << c.word;
        EXPECT_EQ(v.as_uint, c.asUint) << c.word;
        EXPECT_EQ(v.as_int64, c.asInt64) << c.word;
        EXPECT_EQ(v.as_double, c.asDouble) << c.word;
    }
    // The sign is extended to all 64 bits, not just to 32.
    EXPECT_EQ(get_ascii_item("-1", PLY_INT).as_uint64, UINT64_MAX);

    struct Failure
    {
        const char* word;
        int type;
        bool outOfRange;
        const char* what;
    };
    // The 64-bit types throw on a word with no number or one out of range, unlike the int32 case
    // above, where "abc" quietly gives 0. Both limits are exceeded by exactly one.
    const Failure failures[] = {
        {"abc", PLY_LONGLONG, false, "invalid stoll argument"},
        {"9223372036854775808", PLY_INT64, true, "stoll argument out of range"},
        {"x1", PLY_ULONGLONG, false, "invalid stoull argument"},
        {"18446744073709551616", PLY_UINT64, true, "stoull argument out of range"},
    };
    for (const Failure& f : failures)
    {
        try
        {
            get_ascii_item(f.word, f.type);
            ADD_FAILURE() << f.word;
        }
        catch (const std::logic_error& e)
        {
            EXPECT_STREQ(e.what(), f.what);
            EXPECT_EQ(dynamic_cast<const std::out_of_range*>(&e) != nullptr, f.outOfRange) << f.word;
            EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr, !f.outOfRange) << f.word;
        }
    }
}

TEST(PlyItems, BinaryBytesConvertInEitherByteOrder)
{
    struct Case
    {
        std::string bytes;
        int encoding;
        int type;
        std::int32_t asInt;
        std::uint32_t asUint;
        std::int64_t asInt64;
        double asDouble;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Strings that contain zero bytes are built with an explicit length, as the constructor would
    // otherwise stop at the first zero. The int64 case has its one set bit in the first byte,
    // which in big-endian order is the highest, so the value is 2 to the 56th and its low 32 bits
    // are 0.
    const Case cases[] = {
        {std::string("\x3F\x80\x00\x00", 4), PLY_BINARY_BE, PLY_FLOAT, 1, 1, 1, 1.0},
        {std::string("\x00\x00\x80\x3F", 4), PLY_BINARY_LE, PLY_FLOAT32, 1, 1, 1, 1.0},
        {"\xFF", PLY_BINARY_BE, PLY_UCHAR, 255, 255, 255, 255.0},
        {"\xFF", PLY_BINARY_LE, PLY_CHAR, -1, 4294967295u, -1, -1.0},
        {"\xFF\xFE", PLY_BINARY_BE, PLY_INT16, -2, 4294967294u, -2, -2.0},
        {"\xFE\xFF", PLY_BINARY_LE, PLY_USHORT, 65534, 65534, 65534, 65534.0},
        {"\xFF\xFF\xFF\xFF", PLY_BINARY_LE, PLY_UINT, -1, 4294967295u, 4294967295, 4294967295.0},
        {std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8), PLY_BINARY_BE, PLY_INT64, 0, 0,
         std::int64_t(1) << 56, 72057594037927936.0},
        {std::string("\x00\x00\x00\x00\x00\x00\x04\xC0", 8), PLY_BINARY_LE, PLY_DOUBLE, -2, 4294967294u, -2,
         -2.5},
        // A floating value outside the 32-bit range: the smallest int, and the low bits of its 64-bit
        // truncation.
        {std::string("\x4F\x32\xD0\x5E", 4), PLY_BINARY_BE, PLY_FLOAT, INT32_MIN, 3000000000u, 3000000000,
         3e9},
        {std::string("\x7F\xC0\x00\x00", 4), PLY_BINARY_BE, PLY_FLOAT, INT32_MIN, 0, INT64_MIN, nan},
    };
    for (const Case& c : cases)
    {
        PlyStream stream(FileOf(c.bytes));
        const PlyItemValues v = get_binary_item(stream, c.encoding, c.type);
        EXPECT_EQ(v.as_int, c.asInt) << c.type;
        EXPECT_EQ(v.as_uint, c.asUint) << c.type;
        EXPECT_EQ(v.as_int64, c.asInt64) << c.type;
        // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
        if (std::isnan(c.asDouble))
            EXPECT_TRUE(std::isnan(v.as_double));
        else
            EXPECT_EQ(v.as_double, c.asDouble) << c.type;
        // Each item must take exactly the bytes of its type, or the items after it would be read
        // from the wrong place.
        EXPECT_EQ(stream.bytes_left(), 0u);
    }
}

TEST(PlyItems, StoreWritesTheFormOfTheMemoryType)
{
    // Eight bytes for the widest type plus one on either side. Writing at offset 1 makes the
    // target unaligned for every type wider than a byte.
    unsigned char record[10];
    auto stored = [&](int type, const PlyItemValues& values)
    {
        // The fill value shows afterwards which bytes a store has left alone.
        std::memset(record, 0xAA, sizeof(record));
        store_item(record + 1, type, values);
        return record;
    };
    EXPECT_EQ(At<std::int32_t>(stored(PLY_INT, ply_floating_values(-2.7)), 1), -2);
    // Integers narrow to their low bits: 300 - 256 = 44 here, and 70000 - 65536 = 4464 for the
    // short below.
    EXPECT_EQ(At<std::uint8_t>(stored(PLY_UCHAR, ply_signed_values(300)), 1), 44);
    EXPECT_EQ(record[2], 0xAA); // one byte written, no more
    EXPECT_EQ(At<std::int8_t>(stored(PLY_INT8, ply_unsigned_values(255)), 1), -1);
    EXPECT_EQ(At<std::int16_t>(stored(PLY_SHORT, ply_signed_values(70000)), 1), 4464);
    EXPECT_EQ(At<std::uint16_t>(stored(PLY_UINT16, ply_floating_values(-1.0)), 1), 65535);
    // 3e9 fits an unsigned 32-bit integer but not a signed one, so the same value gives 3000000000
    // here and the smallest int on the next line.
    EXPECT_EQ(At<std::uint32_t>(stored(PLY_UINT32, ply_floating_values(3e9)), 1), 3000000000u);
    EXPECT_EQ(At<std::int32_t>(stored(PLY_INT32, ply_floating_values(3e9)), 1), INT32_MIN);
    EXPECT_EQ(At<std::int64_t>(stored(PLY_LONGLONG, ply_unsigned_values(UINT64_MAX)), 1), -1);
    EXPECT_EQ(At<std::uint64_t>(stored(PLY_UINT64, ply_signed_values(-1)), 1), UINT64_MAX);
    // 16777217 is 2 to the 24th plus 1, the first integer a float cannot hold, and it rounds to
    // the even neighbour.
    EXPECT_EQ(At<float>(stored(PLY_FLOAT, ply_signed_values(16777217)), 1), 16777216.0f);
    EXPECT_EQ(At<double>(stored(PLY_FLOAT64, ply_unsigned_values(UINT64_MAX)), 1), 18446744073709551615.0);
}

namespace
{
// Two vertices with normals and a face list, in every encoding, to be read into the same records.
const char* NormalsHeader = "element vertex 2\nproperty float x\nproperty uchar red\nproperty double nx\n"
                            "element face 2\nproperty uchar flags\nproperty list uchar int vertex_indices\n"
                            "end_header\n";

std::string NormalsFile(int encoding)
{
    // Indexed by the encoding code, so the names must keep this order: 1 is ascii, 2 is big-endian
    // and 3 is little-endian.
    const char* formats[] = {"", "ascii", "binary_big_endian", "binary_little_endian"};
    std::string bytes = std::string("ply\nformat ") + formats[encoding] + " 1.0\n" + NormalsHeader;
    // The two surplus words on the first vertex line must be skipped. In a face line the flags
    // come first, then the list's length and its entries: "9 3 0 1 2" is flags 9 and three
    // indices.
    if (encoding == PLY_ASCII) return bytes + "1.5 200 0.25 extra words\n-3 7 1\n9 3 0 1 2\n8 0\n";
    // Takes one value at a time, because big-endian output is made by reversing its bytes; two
    // values added together would also swap places. It relies on raw giving little-endian bytes,
    // as it does on a little-endian machine.
    auto add = [&](std::string value)
    {
        if (encoding == PLY_BINARY_BE)
            bytes.append(value.rbegin(), value.rend());
        else
            bytes += value;
    };
    auto raw = [](auto value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); };
    // The operand types must match the header exactly, float, uchar and double, since a binary
    // file has nothing else to mark where a value ends. A vertex takes 4 + 1 + 8 = 13 bytes.
    add(raw(1.5f)), add(raw(std::uint8_t(200))), add(raw(0.25));
    add(raw(-3.0f)), add(raw(std::uint8_t(7))), add(raw(1.0));
    add(raw(std::uint8_t(9))), add(raw(std::uint8_t(3)));
    for (int i : {0, 1, 2}) add(raw(i));
    add(raw(std::uint8_t(8))), add(raw(std::uint8_t(0)));
    return bytes;
}
} // namespace

TEST(PlyReadElement, SameRecordsFromEveryEncoding)
{
    for (int encoding : {PLY_ASCII, PLY_BINARY_BE, PLY_BINARY_LE})
    {
        const std::unique_ptr<PlyFile> ply = Header(NormalsFile(encoding));
        ASSERT_TRUE(ply);
        // x as double at 0, red as int at 8; nx is read and dropped.
        ply->request_property("vertex", Request("x", PLY_DOUBLE, 0));
        ply->request_property("vertex", Request("red", PLY_INT, 8));
        // Twelve bytes hold the double at 0 and the int at 8. A byte array is used because a
        // struct of these two would usually be padded to 16.
        unsigned char vertex[2][12];
        for (auto& record : vertex) ply->read_element(record);
        EXPECT_EQ(At<double>(vertex[0], 0), 1.5);
        EXPECT_EQ(At<std::int32_t>(vertex[0], 8), 200);
        EXPECT_EQ(At<double>(vertex[1], 0), -3.0);
        EXPECT_EQ(At<std::int32_t>(vertex[1], 8), 7);

        // This request switches the current element to the faces, so it has to come after both
        // vertices are read. The record is a pointer in bytes 0 to 7 and the count in byte 8.
        ply->request_property("face", ListRequest("vertex_indices", PLY_SHORT, 0, PLY_UCHAR, 8));
        unsigned char face[9];
        ply->read_element(face);
        EXPECT_EQ(face[8], 3);
        // The array is allocated during the read and belongs to the caller, who releases it with
        // std::free. Its entries are shorts although the file stores ints.
        short* indices = At<short*>(face, 0);
        ASSERT_TRUE(indices);
        EXPECT_EQ(indices[0], 0);
        EXPECT_EQ(indices[2], 2);
        std::free(indices);
        ply->read_element(face);
        EXPECT_EQ(face[8], 0);
        EXPECT_EQ(At<short*>(face, 0), nullptr); // an empty list has no array
        // Nothing is left over, so the values nobody requested, nx and flags, were read past in
        // full.
        EXPECT_EQ(ply->stream.bytes_left(), 0u) << encoding;
    }
}

TEST(PlyOtherProperties, BlockLayoutEightFourTwoOne)
{
    const std::unique_ptr<PlyFile> ply =
        Header("ply\nformat ascii 1.0\nelement e 1\nproperty list uchar int l\nproperty float f\n"
               "property uchar u\nproperty double d\nproperty foo bad\nelement g 1\nproperty short s\n"
               "property int i\nend_header\n");
    PlyOtherLayout layout;
    ASSERT_TRUE(ply->set_other_properties("e", 16, layout));
    // Places are given out by falling size. The list's pointer is at 0 and the double at 8, then
    // the float at 16, then the list's count at 20 and the uchar at 21, which makes 22 bytes in
    // all. Within one size the header's order holds, and no padding is needed between them.
    EXPECT_EQ(layout.size, 22);
    // The property of unknown type is listed as well but adds no bytes to the size.
    ASSERT_EQ(layout.properties.size(), 5u);
    EXPECT_EQ(layout.properties[0].offset, 0);
    EXPECT_EQ(layout.properties[0].count_offset, 20);
    EXPECT_EQ(layout.properties[0].count_memory_type, PLY_UCHAR);
    EXPECT_EQ(layout.properties[0].memory_type, PLY_INT);
    EXPECT_EQ(layout.properties[1].offset, 16);
    EXPECT_EQ(layout.properties[2].offset, 21);
    EXPECT_EQ(layout.properties[3].offset, 8);
    // The element remembers where in the caller's record the pointer to the block goes, here at 16
    // as passed in, and how large the block is.
    EXPECT_EQ(ply->elements[0].other_offset, 16);
    EXPECT_EQ(ply->elements[0].other_size, 22);
    EXPECT_EQ(ply->current_element, &ply->elements[0]);

    // Requested properties get no place; with none left there is no block.
    ply->request_property("g", Request("i", PLY_INT, 0));
    ASSERT_TRUE(ply->set_other_properties("g", 0, layout));
    EXPECT_EQ(layout.size, 2);
    ASSERT_EQ(layout.properties.size(), 1u);
    EXPECT_EQ(layout.properties[0].name, "s");
    ply->request_property("g", Request("s", PLY_INT, 4));
    ASSERT_TRUE(ply->set_other_properties("g", 0, layout));
    // The call still succeeds, but -1 takes the place of the offset 0 set before, so no block will
    // be stored.
    EXPECT_EQ(ply->elements[1].other_offset, -1);
}

TEST(PlyOtherProperties, UnknownElementWarnsAndChangesNothing)
{
    const std::unique_ptr<PlyFile> ply =
        Header("ply\nformat ascii 1.0\nelement e 1\nproperty float f\nend_header\n");
    PlyOtherLayout layout;
    // A marker value, so that the check at the end can tell an untouched layout from one that was
    // reset.
    layout.size = 5;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ply->set_other_properties("edge", 0, layout));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARNING] Include/Valdor/PlyFile (Line 821)\n"
                                                        "          PlyFile::set_other_properties\n"
                                                        "          Can't find element 'edge'\n");
    EXPECT_EQ(layout.size, 5);
    // The element was never found, so none became current.
    EXPECT_EQ(ply->current_element, nullptr);
}

TEST(PlyOtherElement, KeepsEveryInstanceInItsBlock)
{
    for (int encoding : {PLY_ASCII, PLY_BINARY_BE})
    {
        const std::unique_ptr<PlyFile> ply = Header(NormalsFile(encoding));
        // Reads both vertices at once. The stream runs in one direction, so the elements have to
        // be asked for in the order of the file.
        std::vector<PlyOtherElement>& others = ply->get_other_element("vertex", 2);
        const PlyOtherElement& vertex = others.at(0);
        EXPECT_EQ(vertex.name, "vertex");
        ASSERT_EQ(vertex.blocks.size(), 2u);
        EXPECT_EQ(vertex.layout.size, 13); // nx at 0, x at 8, red at 12
        EXPECT_EQ(At<double>(vertex.blocks[1], 0), 1.0);
        EXPECT_EQ(At<float>(vertex.blocks[1], 8), -3.0f);
        EXPECT_EQ(At<std::uint8_t>(vertex.blocks[0], 12), 200);

        // The faces are appended behind the vertices in the same vector. The vector may move its
        // contents when it grows, so the reference to the vertex entry is not used from here on.
        const PlyOtherElement& face = ply->get_other_element("face", 2).at(1);
        const int* indices = At<const int*>(face.blocks[0], 0);
        ASSERT_TRUE(indices);
        EXPECT_EQ(indices[1], 1);
        EXPECT_EQ(At<std::uint8_t>(face.blocks[0], 8), 9); // flags
        // Flags and count are both single bytes and follow the 8-byte pointer in header order,
        // which puts the count at 9.
        EXPECT_EQ(At<std::uint8_t>(face.blocks[0], 9), 3); // the count
        EXPECT_EQ(At<std::uint8_t>(face.blocks[1], 8), 8);
        EXPECT_EQ(At<const int*>(face.blocks[1], 0), nullptr);
    }
}

TEST_F(PlyDeathTest, ReadingErrorsNameTheirPlace)
{
    const std::string ascii =
        "ply\nformat ascii 1.0\nelement v 2\nproperty int a\nproperty int b\nend_header\n";
    const std::string binary =
        "ply\nformat binary_little_endian 1.0\nelement v 1\nproperty int a\nend_header\n";
    // The current element is set directly, as there is no request to do it, so every value is read
    // and dropped. Leaving with status 0 makes a case that raises no error fail its expectation of
    // status 2.
    auto readAll = [](const std::string& bytes)
    {
        const std::unique_ptr<PlyFile> ply = Header(bytes);
        unsigned char record[64];
        ply->current_element = &ply->elements[0];
        for (std::uint64_t i = 0; i < ply->elements[0].count; i++) ply->read_element(record);
        std::exit(0);
    };
    // Both texts contain the line number the library reports for the error, so they change
    // whenever that line moves.
    const std::string endOfFile = PlyFileError(1044, "PlyFile::_ascii_get_element", "Unexpected end of file");
    const std::string readFailed = PlyFileError(1666, "get_binary_item", "fread() failed -- aborting.");
    // The file ends where the second record is due. The blank line and the line with one of two
    // values in the next cases give the same error, because too few words are taken for the end of
    // the data.
    EXPECT_EXIT(Handled([&] { readAll(ascii + "1 2\n"); }), ::testing::ExitedWithCode(2), Exactly(endOfFile));
    EXPECT_EXIT(Handled([&] { readAll(ascii + "1 2\n\n3 4\n"); }), ::testing::ExitedWithCode(2),
                Exactly(endOfFile));
    EXPECT_EXIT(Handled([&] { readAll(ascii + "1 2\n3\n"); }), ::testing::ExitedWithCode(2),
                Exactly(endOfFile));
    // Three bytes are present where an int needs four.
    EXPECT_EXIT(Handled([&] { readAll(binary + "abc"); }), ::testing::ExitedWithCode(2), Exactly(readFailed));
    // The header parser lets the unknown type through, so the error comes when the first value is
    // converted.
    EXPECT_EXIT(
        Handled([&] { readAll("ply\nformat ascii 1.0\nelement v 1\nproperty foo a\nend_header\n1\n"); }),
        ::testing::ExitedWithCode(2), Exactly(PlyFileError(1823, "get_ascii_item", "Bad type: 0")));
    // An unknown type has size 0, so the binary read fails although four bytes are there, and the
    // message is that of a failed read instead of a bad type.
    EXPECT_EXIT(
        Handled(
            [&]
            { readAll("ply\nformat binary_big_endian 1.0\nelement v 1\nproperty foo a\nend_header\n1234"); }),
        ::testing::ExitedWithCode(2), Exactly(readFailed));

    // The count 2 is read from the file without trouble, but it cannot be stored because the
    // request names no valid memory type for it. The free and the exit are reached only when no
    // error occurs.
    auto readList = [](int countMemoryType)
    {
        const std::unique_ptr<PlyFile> ply =
            Header("ply\nformat ascii 1.0\nelement f 1\nproperty list uchar int l\nend_header\n2 5 6\n");
        ply->request_property("f", ListRequest("l", PLY_INT, 0, countMemoryType, 8));
        unsigned char record[16];
        ply->read_element(record);
        std::free(At<int*>(record, 0));
        std::exit(0);
    };
    EXPECT_EXIT(Handled([&] { readList(PLY_INVALID); }), ::testing::ExitedWithCode(2),
                Exactly(PlyFileError(1865, "store_item", "Bad type: 0")));
    // An unknown element ends the program here, whereas set_other_properties just warns and
    // returns false.
    EXPECT_EXIT(Handled([&] { Header(ascii)->get_other_element("edge", 1); }), ::testing::ExitedWithCode(2),
                Exactly(PlyFileError(867, "PlyFile::get_other_element", "Can't find element 'edge'")));
}
