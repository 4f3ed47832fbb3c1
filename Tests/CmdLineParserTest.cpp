// Option parsing: which options take which values, and what the warnings say.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Process.h"
#include "Valdor/CmdLineParser"

namespace
{
// One set of options for one parse. The initial values 200 and 100 are what the cases expect back
// when an option is absent or gets no value.
struct Options
{
    Valdor::CmdLineParameter<std::string> in{"in"};
    Valdor::CmdLineParameter<int> dim{"dim", 200};
    Valdor::CmdLineParameter<std::string> out{"out"};
    Valdor::CmdLineReadable verbose{"verbose"};
    Valdor::CmdLineReadable lump{"lump"};
    Valdor::CmdLineParameter<float> off{"off", 100.f};
    // No length goes to the parser, so the null pointer ends the list. The pointers refer to this
    // object's own members: a copied Options would still parse into the original.
    Valdor::CmdLineReadable* list[7] = {&in, &dim, &out, &verbose, &lump, &off, nullptr};

    void Parse(std::vector<std::string> arguments)
    {
        // The parser takes mutable char pointers, hence the arguments by value; they stay valid
        // because the vector is not changed before the parse ends.
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(&a[0]);
        testing::internal::CaptureStderr();
        Valdor::CmdLineParse(static_cast<int>(argv.size()), argv.data(), list);
        warnings = testing::internal::GetCapturedStderr();
    }
    std::string warnings;
};

// The line of the statement in the parser's source that raises the warning with this text.
int SourceLineOf(const std::string& text)
{
    std::ifstream source(std::string(VALDOR_SOURCE_DIR) + "/Include/Valdor/CmdLineParser");
    std::string line;
    for (int number = 1; std::getline(source, line); number++)
        if (line.find(text) != std::string::npos)
            return line.find("ReportWarning") != std::string::npos ? number : number - 1;
    return -1;
}
} // namespace

TEST(CmdLineParser, ValuesFollowFormattedExtraction)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int dim;
        float off;
        bool dimGiven;
    };
    // Extraction stops at the first character that does not fit, so "3.7" gives 3, and "abc" gives
    // 0 yet counts as given. The last repeat wins, and a closing "--dim" without a value leaves
    // the default.
    const Case cases[] = {
        {{"--dim", "12abc"}, 12, 100.f, true},
        {{"--dim", "3.7"}, 3, 100.f, true},
        {{"--dim", "abc"}, 0, 100.f, true},
        {{"--dim", "-5"}, -5, 100.f, true},
        {{"--dim", "10", "--dim", "20"}, 20, 100.f, true},
        {{"--off", "2.5e1"}, 200, 25.f, false},
        {{"--dim"}, 200, 100.f, false},
    };
    for (const Case& c : cases)
    {
        Options o;
        o.Parse(c.arguments);
        EXPECT_EQ(o.dim.value, c.dim) << c.arguments[0] << " " << c.arguments.back();
        EXPECT_EQ(o.off.value, c.off);
        EXPECT_EQ(o.dim.given, c.dimGiven);
        EXPECT_EQ(o.warnings, "");
    }
}

TEST(CmdLineParser, TextOptionTakesTheNextArgumentWhole)
{
    Options o;
    // "--verbose" is consumed as the value of --out, so it never sets its own option.
    o.Parse({"--out", "--verbose", "--in", " a b "});
    EXPECT_TRUE(o.out.given);
    EXPECT_EQ(o.out.value, "--verbose");
    EXPECT_FALSE(o.verbose.given);
    EXPECT_EQ(o.in.value, " a b ");
    EXPECT_EQ(o.warnings, "");
}

TEST(CmdLineParser, WarningsNameTheArgumentAndParsingGoesOn)
{
    // Looked up in the source, so that edits which move the warnings do not break the expected
    // text.
    const int invalidLine = SourceLineOf("\"Invalid option: \"");
    const int nameLine = SourceLineOf("\"Parameter name should be of the form --<name>: \"");
    ASSERT_GT(invalidLine, 0);
    ASSERT_GT(nameLine, 0);
    auto warning = [](int line, const std::string& text)
    {
        return "[WARNING] Include/Valdor/CmdLineParser (Line " + std::to_string(line) +
               ")\n          Valdor::CmdLineParse\n          " + text + "\n";
    };
    const std::string names = "\t--in\n\t--dim\n\t--out\n\t--verbose\n\t--lump\n\t--off\n";

    Options o;
    // --lump takes no value, so "1" is parsed as an argument of its own. "--" has the right form
    // but an empty name, hence an invalid option.
    o.Parse({"--foo", "bar", "--lump", "1", "--", "-x"});
    EXPECT_TRUE(o.lump.given);
    EXPECT_EQ(o.warnings, warning(invalidLine, "Invalid option: --foo") + names +
                              warning(nameLine, "Parameter name should be of the form --<name>: bar") +
                              warning(nameLine, "Parameter name should be of the form --<name>: 1") +
                              warning(invalidLine, "Invalid option: --") + names +
                              warning(nameLine, "Parameter name should be of the form --<name>: -x"));
}
