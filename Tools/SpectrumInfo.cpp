// Inspects a spectrum file: prints its eigenvalues, checks its eigenpairs against their mesh,
// lays an eigenvector onto the mesh as a coloured PLY file, and plots the eigenvalues as SVG.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "SpectrumInfoCheck.h"
#include "SpectrumInfoPlot.h"
#include "SpectrumInfoPly.h"
#include "SpectrumInfoReport.h"
#include "Valdor/CmdLineParser"
#include "Valdor/EigenProblem"
#include "Valdor/FEMMesh"
#include "Valdor/Geometry"
#include "Valdor/Messages"
#include "Valdor/MeshDiagnosis"
#include "Valdor/MeshFile"
#include "Valdor/AtomicFile"
#include "Valdor/Certificate"
#include "Valdor/SpectrumFile"
#include "Valdor/UnitAreaMatrices"

// Reads a spectrum file, optionally checks its eigenpairs against the matrices of a surface or
// volume mesh, writes the requested PLY and SVG files, and prints a summary. The options are
// file-wide objects that CmdLineParse fills; the functions below read them directly, so parsing
// must come first. CheckOptions then refuses bad values and combinations, and Run relies on that
// when it converts numbers. Run collects the results in one Summary, prints it, and lets Certify
// fail the run last, so that the report is out even for a bad file.
static Valdor::CmdLineParameter<std::string> In("in");
static Valdor::CmdLineParameter<std::string> First("first");
static Valdor::CmdLineParameter<std::string> Format("format", "text");
static Valdor::CmdLineParameter<std::string> MeshIn("mesh");
static Valdor::CmdLineReadable Lump("lump");
static Valdor::CmdLineParameter<std::string> Export("export");
static Valdor::CmdLineParameter<std::string> PlyOut("ply");
static Valdor::CmdLineReadable Ascii("ascii");
static Valdor::CmdLineParameter<std::string> SvgOut("svg");
static Valdor::CmdLineReadable Triangulate("triangulate");
static Valdor::CmdLineParameter<std::string> Boundary("boundary", "neumann");
static Valdor::CmdLineParameter<std::string> Laplacian("laplacian", "cotan");

// The table is passed to CmdLineParse without a length, so the null pointer must stay last. A new
// option has to be listed here as well as declared above.
static Valdor::CmdLineReadable* Options[] = {&In,       &First,     &Format, &MeshIn, &Lump,
                                             &Export,   &PlyOut,    &Ascii,  &SvgOut, &Triangulate,
                                             &Boundary, &Laplacian, nullptr};

// Option names come from the parameters themselves, so renaming one keeps this text in step.
static void ShowUsage(const char* programName)
{
    std::printf("Usage %s:\n", programName);
    std::printf("\t --%s <input spectrum>\n", In.name.c_str());
    std::printf("\t[--%s <number of eigenpairs listed>=all]\n", First.name.c_str());
    std::printf("\t[--%s <text|csv|json>=%s]\n", Format.name.c_str(), Format.value.c_str());
    std::printf("\t[--%s <input mesh: check the eigenpairs against it>]\n", MeshIn.name.c_str());
    std::printf("\t[--%s]\n", Lump.name.c_str());
    std::printf("\t[--%s <index of the eigenvector laid onto the mesh, from 0>]\n", Export.name.c_str());
    std::printf("\t[--%s <output coloured mesh>]\n", PlyOut.name.c_str());
    std::printf("\t[--%s]\n", Ascii.name.c_str());
    std::printf("\t[--%s <output eigenvalue plot>]\n", SvgOut.name.c_str());
    std::printf("\t[--%s]\n", Triangulate.name.c_str());
    std::printf("\t[--%s neumann|dirichlet=%s]\n", Boundary.name.c_str(), Boundary.value.c_str());
    std::printf("\t[--%s cotan|intrinsic=%s]\n", Laplacian.name.c_str(), Laplacian.value.c_str());
}

// The matrices of the check, as the options ask for them (those of the run that wrote the file).
static Valdor::ProblemSettings ProblemSettings()
{
    // Used twice: CheckOptions calls it early to have both names looked up, and Run calls it to
    // build the matrices.
    Valdor::ProblemSettings settings;
    settings.boundary = Valdor::BoundaryConditionNamed(Boundary.value);
    settings.laplacian = Valdor::LaplacianNamed(Laplacian.value);
    settings.lump = Lump.given;
    return settings;
}

// The message is passed as an argument to "%s", so a percent sign in it is printed and not taken
// for a conversion.
[[noreturn]] static void Fail(const char* message)
{
    Valdor::Fail("%s", message);
}

// `format` must hold exactly one %s. The text, often a path, may contain percent signs, since it
// is never used as the format.
[[noreturn]] static void Fail(const char* format, const std::string& text)
{
    Valdor::Fail(format, text.c_str());
}

// A whole number of at most nine digits, or -1 when the text is anything else.
static long long WholeNumber(const std::string& text)
{
    // Nine digits stay below 1,000,000,000, so stoll cannot overflow, and the digit test keeps it
    // from throwing. Signs and spaces are refused: "-3" and "+3" give -1, while "007" gives 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

// Combinations and values that cannot work are refused before any file is read.
static void CheckOptions()
{
    if (Format.value != "text" && Format.value != "csv" && Format.value != "json")
        Fail("[ERROR] Unknown output format: %s (use text, csv or json)\n", Format.value);
    // Below 1 covers both 0 and the -1 for text that is no number.
    if (First.given && WholeNumber(First.value) < 1)
        Fail("[ERROR] Number of eigenpairs listed must be a positive integer: %s\n", First.value);
    // Index 0 is the first eigenvector, so here just the -1 is refused.
    if (Export.given && WholeNumber(Export.value) < 0)
        Fail("[ERROR] Eigenvector index must be a non-negative integer: %s\n", Export.value);
    // Any of the three export options demands the full set. A lone --ply or --ascii is refused,
    // while --mesh alone is a plain check, and --ascii may be left out of a complete export.
    if ((Export.given || PlyOut.given || Ascii.given) && !(Export.given && PlyOut.given && MeshIn.given))
        Fail("[ERROR] Exporting an eigenvector needs --export <index>, --ply <output> and --mesh <mesh>\n");
    if (Lump.given && !MeshIn.given)
        Fail("[ERROR] --lump selects the mass matrix of the mesh check and needs --mesh <mesh>\n");
    if ((Boundary.given || Laplacian.given) && !MeshIn.given)
        Fail("[ERROR] --boundary and --laplacian select the matrices of the mesh check and need --mesh "
             "<mesh>\n");
    // The result is dropped. The call is made so that the two names are looked up before any file
    // is read.
    ProblemSettings();
}

// Refuses a mesh whose vertices are not the eigenvectors' entries.
static void CheckVertexCount(const std::string& path, size_t count, std::uint32_t vectorLength)
{
    // Entry i of an eigenvector belongs to vertex i, so the counts must be equal. Another mesh
    // with the same count passes here, and it is left to the residuals to tell it apart.
    if (count != vectorLength)
        Valdor::Fail("[ERROR] The mesh does not match the spectrum: %s has %zu vertices, the eigenvectors %u "
                     "entries\n",
                     path.c_str(), count, vectorLength);
}

// Reads the mesh and refuses one that cannot carry the file's eigenvectors.
static Valdor::TriangleMesh ReadMesh(const std::string& path, std::uint32_t vectorLength)
{
    // The count is compared before the geometry is examined, so a wrong mesh is reported as such
    // and not by a flaw in its triangles.
    Valdor::TriangleMesh mesh = Valdor::ReadMesh(path, Triangulate.given);
    CheckVertexCount(path, mesh.positions.size(), vectorLength);
    if (mesh.triangles.empty()) Fail("[ERROR] The mesh has no triangles: %s\n", path);
    // The intrinsic Laplacian takes zero-area triangles, so for it the coordinates alone are
    // checked.
    if (Laplacian.value == "intrinsic")
        Valdor::CheckMeshCoordinates(mesh, path);
    else
        Valdor::CheckMeshGeometry(mesh, path);
    return mesh;
}

// A residual this large is no inaccuracy of a solve: the pairs belong to other matrices.
constexpr double ForeignResidual = 1e-3;

// Raises the error `text` (one line) followed by the line that explains pairs computed for other
// matrices than this mesh's (a mesh not scaled to area 1, the other mass matrix).
[[noreturn]] static void FailForOtherMatrices(const std::string& text)
{
    // `text` must end with a newline, as it is followed directly by the second [ERROR] line. The
    // closing hint names the mass matrix that was not used, so the user knows what to try next.
    Valdor::Fail("%s[ERROR] The file's pairs do not fit the matrices of this mesh: were they computed at "
                 "another scale (not of area 1), with the other mass matrix, or with another --boundary or "
                 "--laplacian? "
                 "(This check used the %s; %s)\n",
                 text.c_str(), Lump.given ? "lumped mass" : "consistent mass",
                 Lump.given ? "without --lump it uses the consistent one" : "--lump selects the lumped one");
}

// A file that is found incomplete, inaccurate or not orthonormal fails the run, after its report. More
// pairs below the shift than the mesh has eigenvalues there, or residuals far beyond any solve's, mean
// that the pairs were computed for other matrices, and the message says so.
static void Certify(const SpectrumInfo::PairChecks& checks)
{
    const Valdor::CountCheck& count = checks.count;
    char text[256];
    // Missing pairs can come from an unfinished solve, but surplus ones point to other matrices.
    // With 40 eigenvalues below the shift, 45 in the file end here, whereas 35 are reported
    // further down as incomplete.
    if (count.valuesBelow > count.eigenvaluesBelow)
    {
        std::snprintf(text, sizeof text,
                      "[ERROR] The spectrum does not fit the mesh: %zu eigenvalues lie below %.17g, the file "
                      "holds %zu\n",
                      count.eigenvaluesBelow, count.shift, count.valuesBelow);
        FailForOtherMatrices(text);
    }
    // The comparison ranks a NaN below the numbers, so one at the front cannot stay the maximum
    // and hide a large residual behind it: {NaN, 0.01} gives 0.01.
    const auto worst = std::max_element(checks.residuals.begin(), checks.residuals.end(),
                                        [](double a, double b) { return a < b || std::isnan(a); });
    // The first test covers an empty list, whose end must not be dereferenced. The negated <= is
    // also true for a NaN, which a plain > would let through. A residual of exactly 1e-3 goes on
    // to the later checks.
    if (worst != checks.residuals.end() && !(*worst <= ForeignResidual))
    {
        std::snprintf(text, sizeof text,
                      "[ERROR] Eigenpair %zu is not accurate: residual %.3e exceeds %.0e\n",
                      static_cast<size_t>(worst - checks.residuals.begin()), *worst, Valdor::ResidualBound);
        FailForOtherMatrices(text);
    }
    // Surplus values were dealt with above, so what is left to report here is a shortage.
    if (!checks.Complete())
        Valdor::Fail(
            "[ERROR] The spectrum is incomplete: %zu eigenvalues lie below %.17g, the file holds %zu\n",
            count.eigenvaluesBelow, count.shift, count.valuesBelow);
    // Comes last, for residuals too small to suggest other matrices but perhaps still too large
    // for an accurate solve, and for orthonormality.
    Valdor::CheckAccuracy(Valdor::PairAccuracy{checks.residuals, checks.orthonormality});
}

static void Run()
{
    const Valdor::SpectrumData data = Valdor::ReadSpectrumFile(In.value);
    SpectrumInfo::Summary summary;
    summary.spectrumPath = In.value;
    // CheckOptions has ensured a number of at least 1, so the conversion to an unsigned type is
    // harmless. A request beyond the file is cut down: --first 50 on 20 pairs shows 20.
    summary.shown = First.given ? std::min<size_t>(WholeNumber(First.value), data.pairCount) : data.pairCount;

    const long long exported = Export.given ? WholeNumber(Export.value) : 0;
    // Indices start at 0, so with 20 pairs the last valid one is 19. Tested before the mesh is
    // read, to spare the user a long check that ends in this error.
    if (Export.given && exported >= data.pairCount)
    {
        Valdor::Fail("[ERROR] Eigenvector index %lld is out of range: the file holds %u eigenpairs\n",
                     exported, data.pairCount);
    }

    if (MeshIn.given)
    {
        summary.meshPath = MeshIn.value;
        summary.lumped = Lump.given;
        if (Valdor::IsVolumeMesh(MeshIn.value))
        {
            // The coloured PLY is made of triangles, which a tetrahedral mesh does not supply, so
            // the request is refused before the volume is read.
            if (Export.given)
                Fail("[ERROR] Exporting an eigenvector needs a surface mesh: %s\n", MeshIn.value);
            const Valdor::TetrahedralMesh volume = Valdor::ReadVolumeMesh(MeshIn.value);
            CheckVertexCount(MeshIn.value, volume.positions.size(), data.vectorLength);
            summary.checks = SpectrumInfo::CheckPairs(
                data, summary.shown,
                Valdor::VolumeProblem(volume.positions, volume.tetrahedra, ProblemSettings()).matrices);
        }
        else
        {
            const Valdor::TriangleMesh mesh = ReadMesh(MeshIn.value, data.vectorLength);
            summary.checks = SpectrumInfo::CheckPairs(
                data, summary.shown,
                Valdor::SurfaceProblem(mesh.positions, mesh.triangles, ProblemSettings()).matrices);
            if (Export.given)
            {
                // Commit is reached only once the whole mesh has been written; an exception on the
                // way leaves the block without it. The plot below follows the same pattern.
                Valdor::AtomicFile file(PlyOut.value);
                SpectrumInfo::WriteColouredPly(file.get(), mesh.positions, mesh.triangles,
                                               data.Vector(size_t(exported)), Ascii.given);
                file.Commit();
            }
        }
    }
    if (SvgOut.given)
    {
        Valdor::AtomicFile file(SvgOut.value);
        // Plots the eigenvalues that are listed, so --first shortens the plot too.
        SpectrumInfo::WriteEigenvaluePlot(file.get(), data.eigenvalues.data(), summary.shown);
        file.Commit();
    }

    // The last branch can stand for "text" alone, because CheckOptions has refused other names.
    if (Format.value == "csv")
        SpectrumInfo::PrintCsv(data, summary);
    else if (Format.value == "json")
        SpectrumInfo::PrintJson(data, summary);
    else
        SpectrumInfo::PrintText(data, summary);
    // Standard output is buffered, so a full disk or a closed pipe may show up only at the flush.
    // ferror also catches a failure of an earlier write.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        Fail("[ERROR] Failed to write the summary to standard output\n");
    // Without a mesh the checks were never filled in, so there is nothing to certify.
    if (MeshIn.given) Certify(summary.checks);
}

int main(int argc, char* argv[])
{
    return Valdor::RunReportingExceptions(
        [argc, argv]
        {
            Valdor::CmdLineParse(argc - 1, argv + 1, Options);
            // The spectrum is the one required option. Its absence prints the usage and returns 1
            // before other values are examined.
            if (!In.given)
            {
                ShowUsage(argc > 0 ? argv[0] : "");
                return 1;
            }
            // Must precede Run, which uses the numbers and the format name without testing them
            // again.
            CheckOptions();
            Run();
            return 0;
        });
}
