// Layout of the three-line diagnostics and of the exception text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "DeathTestText.h"
#include "Valdor/Messages"

TEST(Messages, ComposesThreeLinesIndentedByHeaderWidth)
{
    struct Case
    {
        const char* header;
        std::string expected;
    };
    // The indent is the header's width plus one space: 9 + 1 = 10 for [WARNING], 8 for [ERROR] and
    // 12 for [EXCEPTION].
    const Case cases[] = {
        {"[WARNING]",
         "[WARNING] Src/a.cpp (Line 7)\n          Ns::F\n          x=-3, n=18446744073709551615"},
        {"[ERROR]", "[ERROR] Src/a.cpp (Line 7)\n        Ns::F\n        x=-3, n=18446744073709551615"},
        {"[EXCEPTION]",
         "[EXCEPTION] Src/a.cpp (Line 7)\n            Ns::F\n            x=-3, n=18446744073709551615"},
    };
    // The pieces are joined with nothing between them, so separators such as ", n=" have to be
    // passed as pieces. A negative int and the largest 64-bit value must both keep their sign and
    // digits.
    for (const Case& c : cases)
        EXPECT_EQ(Valdor::ComposeMessage(c.header, "Src/a.cpp", 7, "Ns::F", "x=", -3, ", n=", UINT64_MAX),
                  c.expected);
}

TEST(Messages, EmptyFunctionAndNoPiecesLeaveOnlyTheIndent)
{
    // The layout stays at three lines even when two have no content, and no line feed ends the
    // text.
    EXPECT_EQ(Valdor::ComposeMessage("[ERROR]", "f", 1, ""), "[ERROR] f (Line 1)\n        \n        ");
}

TEST(Messages, ExceptionCarriesComposedText)
{
    const Valdor::Exception exception("Include/Valdor/Ply", 253, "PLY::ReadPolygons",
                                      "could not create read ply file: ", std::string("mesh"));
    const std::string text = exception.what();
    EXPECT_EQ(text, "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n"
                    "            could not create read ply file: mesh");
    const Valdor::Exception copy = exception;
    // Compares the characters, not the pointers, since a copy may hold its text elsewhere.
    EXPECT_STREQ(copy.what(), text.c_str());
}

TEST(Messages, ErrorReachesTheHandlerAndGivesStatusTwo)
{
    // The expectation is a regular expression, hence the escaped brackets and parentheses.
    EXPECT_EXIT(Handled([&] { Valdor::ReportError("f", 3, "g", "boom"); }), ::testing::ExitedWithCode(2),
                "\\[ERROR\\] f \\(Line 3\\)\n        g\n        boom\n");
}
