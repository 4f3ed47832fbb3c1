// The vertex factories: property descriptions, default vertices, bare-number reading and writing
// of coordinates by storage type, and the out-of-bounds and type errors.
#include <gtest/gtest.h>

#include "DeathTestText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Valdor/PlyVertexData"

using VertexFactory::StorageType;
using Position = VertexFactory::PositionFactory<float, 3>;
using Factory = VertexFactory::Factory<float, Position>;

namespace
{

// Checks that a position stays three floats in memory while its storage type decides how they look
// in a file. The tests go from property descriptions and memory layout to reading and then
// writing, which is checked by reading the bytes back, and end with calls that must stop the
// process with exit code 2. The cases sit in local tables, and the factory under test wraps one
// position part, so a storage type set on that part also shows through the factory.
std::string Contents(std::FILE* file)
{
    // The current position is taken as the length, so the stream must still stand at the end of
    // what was written.
    std::string bytes(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    EXPECT_EQ(std::fread(&bytes[0], 1, bytes.size(), file), bytes.size());
    // The stream is closed here, so the caller must not use or close it again.
    std::fclose(file);
    return bytes;
}

// Compares without tolerance, so a case must give the float left after rounding, such as 16777216
// for the integer 16777217.
void ExpectPoint(const Point<float, 3>& p, float x, float y, float z)
{
    EXPECT_EQ(p[0], x);
    EXPECT_EQ(p[1], y);
    EXPECT_EQ(p[2], z);
}

class PlyVertexDataDeathTest : public ::testing::Test
{
protected:
    // The threadsafe style starts the test binary again for each death test instead of going on
    // from a plain fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};
} // namespace

TEST(PlyVertexData, DescriptionsPlaceCoordinatesInTheVertex)
{
    struct Case
    {
        StorageType storage;
        int fileType;
    };
    // UInt is left out because asking for its description ends the process, as the last test
    // shows.
    const Case cases[] = {{StorageType::Char, PLY_CHAR},
                          {StorageType::UChar, PLY_UCHAR},
                          {StorageType::Int, PLY_INT},
                          {StorageType::Float, PLY_FLOAT},
                          {StorageType::Double, PLY_DOUBLE}};
    for (const Case& c : cases)
    {
        EXPECT_EQ(VertexFactory::ToPlyType(c.storage), c.fileType);
        Factory factory;
        // Set through the factory and read through a reference to the same part, so both groups of
        // descriptions come from one setting.
        factory.positionPart.storageType = c.storage;
        const Position& part = factory.positionPart;
        for (unsigned int i = 0; i < 3; i++)
            for (const PlyPropertyInfo& info :
                 {part.plyReadProperty(i), part.plyWriteProperty(i), part.plyStaticReadProperty(i),
                  part.plyStaticWriteProperty(i), factory._plyReadProperty(i), factory._plyWriteProperty(i),
                  factory._plyStaticReadProperty(i), factory._plyStaticWriteProperty(i),
                  factory.plyStaticReadProperty(i)})
            {
                EXPECT_EQ(info.name, std::string(1, "xyz"[i]));
                EXPECT_EQ(info.file_type, c.fileType);
                EXPECT_EQ(info.memory_type, PLY_FLOAT);
                // Offsets count bytes from the start of the vertex: 4-byte floats put x, y and z
                // at 0, 4 and 8, whatever the storage type.
                EXPECT_EQ(info.offset, static_cast<int>(4 * i));
                EXPECT_EQ(info.is_list, 0);
                EXPECT_EQ(info.count_file_type, 0);
                EXPECT_EQ(info.count_memory_type, 0);
                EXPECT_EQ(info.count_offset, 0);
            }
    }
    EXPECT_EQ(Position().storageType, StorageType::Float);
}

TEST(PlyVertexData, LayoutAndSimpleOperations)
{
    Factory factory;
    ExpectPoint(factory.defaultVertex().get<0>(), 0, 0, 0);
    ExpectPoint(factory.positionPart.defaultVertex(), 0, 0, 0);
    EXPECT_EQ(factory.plyReadPropertyCount(), 3u);
    EXPECT_EQ(factory.plyWritePropertyCount(), 3u);
    EXPECT_TRUE(factory.readsInPlace());
    EXPECT_EQ(factory.scratchSize(), 12u);
    // One flag per coordinate; a single false one, here for z, makes the vertex incomplete.
    const bool incomplete[] = {true, true, false}, complete[] = {true, true, true};
    EXPECT_FALSE(factory.plyReadComplete(incomplete));
    EXPECT_TRUE(factory.plyReadComplete(complete));

    // Parts compare by storage type, and the factory follows its part: setting Int in one of two
    // equal factories makes them differ.
    const Position single(StorageType::Float), wide(StorageType::Double);
    EXPECT_FALSE(single.sameAs(wide));
    EXPECT_TRUE(single.sameAs(Position()));
    Factory other;
    EXPECT_TRUE(factory.sameAs(other));
    other.positionPart.storageType = StorageType::Int;
    EXPECT_FALSE(factory.sameAs(other));

    // A list of vertices is a plain array of x, y, z.
    std::vector<Factory::VertexType> vertices(2);
    vertices[1].get<0>() = Point<float, 3>(4.f, 5.f, 6.f);
    // Float 4 is y of the second vertex, 1 * 3 + 1; padding in the vertex type would shift it.
    EXPECT_EQ(reinterpret_cast<const float*>(vertices.data())[4], 5.f);
    unsigned char scratch[12];
    factory.toScratch(vertices[1], scratch);
    factory.fromScratch(scratch, vertices[0]);
    ExpectPoint(static_cast<const Factory::VertexType&>(vertices[0]).get<0>(), 4, 5, 6);
}

TEST(PlyVertexData, ReadsBareNumbers)
{
    const Factory factory;
    Factory::VertexType vertex;
    // Five numbers: the first vertex takes three across the line break, the second finds only 7
    // and 8 and must fail.
    std::FILE* file = FileOf("1 2.5\n -3e2 7 8");
    EXPECT_TRUE(factory.readAsciiVertex(file, vertex));
    ExpectPoint(vertex.get<0>(), 1, 2.5f, -300);
    EXPECT_FALSE(factory.readAsciiVertex(file, vertex));
    std::fclose(file);

    struct Case
    {
        StorageType storage;
        std::string bytes;
        float x, y, z;
    };
    // Packs the values in the machine's own byte order. They need one common type, since the
    // braced list has a single element type.
    auto raw = [](auto a, auto b, auto c)
    {
        std::string bytes;
        for (auto v : {a, b, c}) bytes.append(reinterpret_cast<const char*>(&v), sizeof(v));
        return bytes;
    };
    // Bytes FF and 80 give -1 and -128 when signed, 255 and 128 when unsigned. 16777217 is 2^24 +
    // 1, which a float rounds to 16777216; 4294967295 rounds up to 4294967296, and 1e300 is beyond
    // the float range and is expected as infinity.
    const Case cases[] = {
        {StorageType::Char, "\xFF\x02\x80", -1, 2, -128},
        {StorageType::UChar, "\xFF\x02\x80", 255, 2, 128},
        {StorageType::Int, raw(-7, 16777217, 0), -7, 16777216, 0},
        {StorageType::UInt, raw(4294967295u, 1u, 2u), 4294967296.f, 1, 2},
        {StorageType::Float, raw(1.5f, -0.25f, 3.f), 1.5f, -0.25f, 3},
        {StorageType::Double, raw(0.1, -2.0, 1e300), 0.1f, -2, INFINITY},
    };
    for (const Case& c : cases)
    {
        Position part(c.storage);
        Point<float, 3> p;
        file = FileOf(c.bytes);
        EXPECT_TRUE(part.readBinaryVertex(file, p));
        ExpectPoint(p, c.x, c.y, c.z);
        // The file holds exactly one vertex, so a second read meets its end.
        EXPECT_FALSE(part.readBinaryVertex(file, p));
        std::fclose(file);
    }
}

TEST(PlyVertexData, WritesByStorageType)
{
    struct Case
    {
        StorageType storage;
        Point<float, 3> p;
        std::string ascii;
    };
    // Integer types drop the fraction and then wrap: 200.7 becomes 200, as a signed byte 200 - 256
    // = -56; -1.5 becomes -1, unsigned 255; 256 becomes 0. A space precedes each number, the first
    // included.
    const Case cases[] = {
        {StorageType::Int, Point<float, 3>(1.5f, -2.f, 3.f), " 1 -2 3"},
        {StorageType::Float, Point<float, 3>(1.5f, -2.f, 3.f), " 1.500000 -2.000000 3.000000"},
        {StorageType::Double, Point<float, 3>(0.25f, 0.f, -1.f), " 0.250000 0.000000 -1.000000"},
        {StorageType::Char, Point<float, 3>(200.7f, -1.9f, 5.f), " -56 -1 5"},
        {StorageType::UChar, Point<float, 3>(-1.5f, 255.9f, 256.f), " 255 255 0"},
        {StorageType::UInt, Point<float, 3>(-1.f, 3e9f, 7.f), " 4294967295 3000000000 7"},
    };
    for (const Case& c : cases)
    {
        const Position part(c.storage);
        std::FILE* file = std::tmpfile();
        part.writeAsciiVertex(file, c.p);
        EXPECT_EQ(Contents(file), c.ascii);

        // What is written in binary reads back as the truncated (or exact) coordinates.
        file = std::tmpfile();
        part.writeBinaryVertex(file, c.p);
        // A C stream must be repositioned between writing and reading.
        std::rewind(file);
        Point<float, 3> back;
        EXPECT_TRUE(part.readBinaryVertex(file, back));
        // Parsing the expected text with a default Float part gives the same float rounding as the
        // binary read, so the two forms can be compared exactly.
        std::FILE* text = FileOf(c.ascii);
        Point<float, 3> expected;
        EXPECT_TRUE(Position().readAsciiVertex(text, expected));
        std::fclose(text);
        ExpectPoint(back, expected[0], expected[1], expected[2]);
        std::fclose(file);
    }

    Factory factory;
    std::FILE* file = std::tmpfile();
    factory.writeBinaryVertex(file, Factory::VertexType{Point<float, 3>(1.f, 2.f, 3.f)});
    EXPECT_EQ(std::ftell(file), 12);
    std::fclose(file);
}

TEST_F(PlyVertexDataDeathTest, OutOfBoundsAndTypeErrors)
{
    const std::string source = "Include/Valdor/PlyVertexData";
    const std::string wrapper =
        "VertexFactory::Factory<float,struct VertexFactory::PositionFactory<float,3> >::";
    const std::string part = "VertexFactory::PositionFactory<float,3>::";
    const Factory factory;
    const Position& position = factory.positionPart;
    struct Case
    {
        // The line the message reports within the named header, so moving a check there means
        // changing its row here.
        int line;
        std::string function;
        const char* message;
        // Kept as a callable so that nothing fails while the table is built; the lambdas refer to
        // locals that outlive the loop.
        std::function<void()> call;
    };
    // Valid indices are 0 to 2, so 3 is the first out of bounds. The public plyWriteProperty and
    // plyStaticReadProperty are expected to report the underscore name, and the factory to report
    // before its part does.
    const Case cases[] = {
        {511, wrapper + "_plyReadProperty", "read property out of bounds",
         [&] { factory._plyReadProperty(3); }},
        {512, wrapper + "_plyWriteProperty", "write property out of bounds",
         [&] { factory.plyWriteProperty(3); }},
        {528, wrapper + "_plyStaticReadProperty", "read property out of bounds",
         [&] { factory.plyStaticReadProperty(7); }},
        {529, wrapper + "_plyStaticWriteProperty", "write property out of bounds",
         [&] { factory._plyStaticWriteProperty(3); }},
        {173, part + "plyReadProperty", "read property out of bounds", [&] { position.plyReadProperty(3); }},
        {179, part + "plyWriteProperty", "write property out of bounds",
         [&] { position.plyWriteProperty(3); }},
        {186, part + "plyStaticReadProperty", "read property out of bounds",
         [&] { position.plyStaticReadProperty(3); }},
        {192, part + "plyStaticWriteProperty", "write property out of bounds",
         [&] { position.plyStaticWriteProperty(4); }},
        {43, "VertexFactory::ToPlyType", "Unrecognized type: 6",
         [] { VertexFactory::ToPlyType(static_cast<StorageType>(6)); }},
        {105, "VertexFactory::VertexIO<float>::ReadBinary", "Unrecognized type: -1",
         []
         {
             float value;
             VertexFactory::VertexIO<float>::ReadBinary(stdin, static_cast<StorageType>(-1), value);
         }},
        {120, "VertexFactory::VertexIO<float>::WriteASCII", "Unrecongized type: 9",
         [] { VertexFactory::VertexIO<float>::WriteASCII(stdout, static_cast<StorageType>(9), 1.f); }},
        {136, "VertexFactory::VertexIO<float>::WriteBinary", "Unrecongized type: 6",
         [] { VertexFactory::VertexIO<float>::WriteBinary(stdout, static_cast<StorageType>(6), 1.f); }},
    };
    // Each call runs in a child process, so its exit leaves this loop free to go on to the next
    // row.
    for (const Case& c : cases)
        EXPECT_EXIT(Handled([&] { c.call(); }), ::testing::ExitedWithCode(2),
                    Exactly(ErrorText(source, c.line, c.function, c.message)))
            << c.function;

    // An unsigned storage type can be chosen, but has no PLY type for a description.
    const Position unsignedPart(StorageType::UInt);
    // Index 0 is within bounds, so the error comes from the type lookup in the other header.
    EXPECT_EXIT(Handled([&] { unsignedPart.plyStaticReadProperty(0); }), ::testing::ExitedWithCode(2),
                Exactly(ErrorText("Include/Valdor/Ply", 38, "PLY::Type", "Unrecognized type")));
}
