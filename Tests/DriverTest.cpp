// The program as a user runs it: usage text, option warnings, exit statuses, refused options.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "MeshMaker.h"
#include "Process.h"

namespace
{
// The defaults are the values the usage text shows when neither option is given. The text prints
// the values as parsed so far, so a run with "--dim 10" is expected to show Usage(10), and "--off
// 2.5" shows six decimals, "2.500000".
std::string Usage(int dim = 200, const std::string& off = "100.000000")
{
    return "Usage Spectrum:\n\t --in <input mesh>\n\t[--dim <spectral dimension>=" + std::to_string(dim) +
           "]\n\t[--out <output spectrum>]\n\t[--off <offset>=" + off +
           "]\n\t[--lump]\n\t[--verbose]\n\t[--triangulate]\n\t[--boundary neumann|dirichlet=neumann]\n"
           "\t[--laplacian cotan|intrinsic=cotan]\n";
}

// Replaces the line numbers of the parser's warnings, which belong to its source, by "#".
std::string WithoutLineNumbers(const std::string& text)
{
    return std::regex_replace(text, std::regex("\\(Line [0-9]+\\)"), "(Line #)");
}

// Stops just before the offending word, so a case appends that word and a newline.
const std::string NameWarning =
    "[WARNING] Include/Valdor/CmdLineParser (Line #)\n          Valdor::CmdLineParse\n"
    "          Parameter name should be of the form --<name>: ";
// The order counts, because the expected error text is compared as a whole.
const std::string OptionNames = "\t--in\n\t--dim\n\t--out\n\t--verbose\n\t--lump\n\t--off\n\t--triangulate\n"
                                "\t--boundary\n\t--laplacian\n";

std::string SmallSphere()
{
    // The static local runs the lambda on the first call only, so the mesh is written once per
    // process and later calls return the same path.
    static const std::string path = []
    {
        const std::string p = TemporaryPath(".ply");
        MeshMaker::WritePly(p, MeshMaker::Icosphere(1));
        return p;
    }();
    return path;
}
} // namespace

TEST(Driver, WithoutInputPrintsUsageAndExitsOne)
{
    struct Case
    {
        std::vector<std::string> options;
        std::string out, err;
    };
    // A number is read up to its first other character, so "12abc" counts as 12. A last "--in"
    // without a value leaves the input unset and gives plain usage. In "-dim 5" the two words are
    // judged one by one, hence two warnings.
    const Case cases[] = {
        {{}, Usage(), ""},
        {{"--dim", "10"}, Usage(10), ""},
        {{"--dim", "12abc", "--off", "2.5"}, Usage(12, "2.500000"), ""},
        {{"--out", "--verbose"}, Usage(), ""},
        {{"--in"}, Usage(), ""},
        {{"-dim", "5"}, Usage(), NameWarning + "-dim\n" + NameWarning + "5\n"},
        {{"--foo", "bar"},
         Usage(),
         "[WARNING] Include/Valdor/CmdLineParser (Line #)\n          Valdor::CmdLineParse\n"
         "          Invalid option: --foo\n" +
             OptionNames + NameWarning + "bar\n"},
    };
    for (const Case& c : cases)
    {
        const ProcessResult result = RunSpectrum(c.options);
        // Status 1 stands for a missing input; errors that stop a run give 2, as the tests below
        // check.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(WithoutLineNumbers(result.err), c.err);
    }
}

TEST(Driver, AbsurdOptionsAreRefusedWithStatusTwo)
{
    struct Case
    {
        std::vector<std::string> options;
        std::string err;
    };
    // Text without leading digits reads as 0 and is refused with the same message as a typed 0.
    // The mesh has 42 vertices and the limit is half of them, so 22 is the first dimension too
    // large.
    const Case cases[] = {
        {{"--dim", "0"}, "[ERROR] Spectral dimension must be at least 1: 0\n"},
        {{"--dim", "-5"}, "[ERROR] Spectral dimension must be at least 1: -5\n"},
        {{"--dim", "abc"}, "[ERROR] Spectral dimension must be at least 1: 0\n"},
        {{"--dim", "22"},
         "[ERROR] Spectral dimension 22 is out of range: a mesh with 42 vertices allows 1 to 21\n"},
        {{"--off", "0"}, "[ERROR] Spectral offset must be a positive number: 0\n"},
        {{"--off", "-1"}, "[ERROR] Spectral offset must be a positive number: -1\n"},
        {{"--off", "abc"}, "[ERROR] Spectral offset must be a positive number: 0\n"},
    };
    for (const Case& c : cases)
    {
        // The path is passed as --out so that the last check can tell whether a refused run still
        // left a file there.
        const std::string out = TemporaryPath(".spectrum");
        std::vector<std::string> options{"--in", SmallSphere(), "--out", out};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const ProcessResult result = RunSpectrum(options);
        // options[1] is the refused value, which names the case in a failure message.
        EXPECT_EQ(result.status, 2) << c.options[1];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(std::ifstream(out).good()) << "no spectrum file after an error";
    }
}

TEST(Driver, MissingMeshIsAnErrorWithStatusTwo)
{
    const ProcessResult result = RunSpectrum({"--in", "/nonexistent/mesh", "--dim", "1"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // This text is compared with its line number in place, so moving the reporting statement
    // within Valdor/Ply means changing the number here as well.
    EXPECT_EQ(result.err, "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n"
                          "            could not create read ply file: /nonexistent/mesh\n"
                          "            /nonexistent/mesh.ply: No such file or directory\n");
}

TEST(Driver, VerboseRunPrintsTheElapsedTimeAndItsProgressOnStandardError)
{
    // Without --verbose a successful run must leave both streams empty.
    const ProcessResult quiet = RunSpectrum({"--in", SmallSphere(), "--dim", "5"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    const ProcessResult verbose = RunSpectrum({"--in", SmallSphere(), "--dim", "5", "--verbose"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_TRUE(std::regex_match(verbose.out, std::regex("Got spectrum: [0-9]+\\.[0-9]{2}\\(s\\)\n")))
        << verbose.out;
    // One line per stage, each with the time since the start of the run.
    const std::string time = " \\([0-9]+\\.[0-9]{2} s\\)\n";
    // The first three stages and the last are fixed; the starred group admits any number of other
    // stages between them. Wildcards exclude newlines, so none can swallow a following line, and
    // regex_match requires the pattern to cover the whole output.
    const std::regex progress("\\[PROGRESS\\] threads: [^\n]*" + time +
                              "\\[PROGRESS\\] read: 42 vertices, 80 triangles" + time +
                              "\\[PROGRESS\\] assembled: 42 vertices in use, 1 component" + time +
                              "(\\[PROGRESS\\] [a-z-]+: [^\n]*" + time + ")*" +
                              "\\[PROGRESS\\] certified: the 5 smallest eigenpairs" + time);
    EXPECT_TRUE(std::regex_match(verbose.err, progress)) << verbose.err;
}
