// Inspects a spectrum file: prints its eigenvalues, checks its eigenpairs against their mesh,
// lays an eigenvector onto the mesh as a coloured PLY file, and plots the eigenvalues as SVG.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "SpectrumInfoCheck.h"
#include "SpectrumInfoFile.h"
#include "SpectrumInfoPlot.h"
#include "SpectrumInfoPly.h"
#include "SpectrumInfoReport.h"
#include "Valdor/CmdLineParser"
#include "Valdor/FEMMesh"
#include "Valdor/Geometry"
#include "Valdor/Messages"
#include "Valdor/Ply"
#include "Valdor/PlyVertexData"
#include "Valdor/Spectrum"

static Valdor::CmdLineParameter<std::string> In("in");
static Valdor::CmdLineParameter<std::string> First("first");
static Valdor::CmdLineParameter<std::string> Format("format", "text");
static Valdor::CmdLineParameter<std::string> MeshIn("mesh");
static Valdor::CmdLineReadable Lump("lump");
static Valdor::CmdLineParameter<std::string> Export("export");
static Valdor::CmdLineParameter<std::string> PlyOut("ply");
static Valdor::CmdLineReadable Ascii("ascii");
static Valdor::CmdLineParameter<std::string> SvgOut("svg");

static Valdor::CmdLineReadable* Options[] = {&In,     &First,  &Format, &MeshIn, &Lump,
                                             &Export, &PlyOut, &Ascii,  &SvgOut, nullptr};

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
}

[[noreturn]] static void Fail(const char* message)
{
    Valdor::Fail("%s", message);
}

[[noreturn]] static void Fail(const char* format, const std::string& text)
{
    Valdor::Fail(format, text.c_str());
}

// A whole number of at most nine digits, or -1 when the text is anything else.
static long long WholeNumber(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoll(text);
}

// Combinations and values that cannot work are refused before any file is read.
static void CheckOptions()
{
    if (Format.value != "text" && Format.value != "csv" && Format.value != "json")
        Fail("[ERROR] Unknown output format: %s (use text, csv or json)\n", Format.value);
    if (First.given && WholeNumber(First.value) < 1)
        Fail("[ERROR] Number of eigenpairs listed must be a positive integer: %s\n", First.value);
    if (Export.given && WholeNumber(Export.value) < 0)
        Fail("[ERROR] Eigenvector index must be a non-negative integer: %s\n", Export.value);
    if ((Export.given || PlyOut.given || Ascii.given) && !(Export.given && PlyOut.given && MeshIn.given))
        Fail("[ERROR] Exporting an eigenvector needs --export <index>, --ply <output> and --mesh <mesh>\n");
    if (Lump.given && !MeshIn.given)
        Fail("[ERROR] --lump selects the mass matrix of the mesh check and needs --mesh <mesh>\n");
}

static std::FILE* OpenOutput(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) Fail("[ERROR] Failed to open file for writing: %s\n", path);
    return file;
}

// A failed write or close leaves no partial file behind (but never removes a device or pipe).
static void CloseOutput(std::FILE* file, const std::string& path)
{
    const bool written = !std::ferror(file);
    if (std::fclose(file) != 0 || !written)
    {
        Valdor::Internal::RemoveIfRegularFile(path);
        Fail("[ERROR] Failed to write file: %s\n", path);
    }
}

/// A triangle mesh as read from a PLY file.
struct TriangleMesh
{
    std::vector<Point<float, 3>> positions;
    std::vector<SimplexIndex<2, int>> triangles;
};

// Reads the mesh and refuses one that cannot carry the file's eigenvectors (the reader itself
// refuses vertex indices outside the vertex list).
static TriangleMesh ReadMesh(const std::string& path, std::uint32_t vectorLength)
{
    using Factory = VertexFactory::Factory<float, VertexFactory::PositionFactory<float, 3>>;
    std::vector<Factory::VertexType> vertices;
    TriangleMesh mesh;
    Factory factory;
    int encoding;
    PLY::ReadTriangles(path, factory, vertices, mesh.triangles, &encoding);

    for (const Factory::VertexType& v : vertices) mesh.positions.push_back(v.template get<0>());
    const size_t count = mesh.positions.size();
    if (count != vectorLength)
    {
        Valdor::Fail("[ERROR] The mesh does not match the spectrum: %s has %zu vertices, the eigenvectors %u "
                     "entries\n",
                     path.c_str(), count, vectorLength);
    }
    if (mesh.triangles.empty()) Fail("[ERROR] The mesh has no triangles: %s\n", path);
    return mesh;
}

// The stiffness and mass matrices of the mesh scaled to area 1, as the spectrum was computed.
static SpectrumInfo::PairChecks CheckAgainstMesh(const SpectrumInfo::SpectrumData& data, size_t count,
                                                 const TriangleMesh& triangleMesh, bool lump)
{
    FEM::Mesh mesh(triangleMesh.triangles.data(), triangleMesh.triangles.size());
    mesh.SetMetricFromEmbedding(
        [&triangleMesh](unsigned int i)
        {
            const Point<float, 3>& p = triangleMesh.positions[i];
            return Point<double, 3>(p[0], p[1], p[2]);
        });
    mesh.SetArea(1.0);
    const SparseMatrix<double, int> M = mesh.GetMassMatrix(lump), S = mesh.GetStiffnessMatrix();
    if (!Valdor::Internal::AllFinite(M) || !Valdor::Internal::AllFinite(S))
        Fail("[ERROR] The mass or stiffness matrix holds non-finite values: the mesh has degenerate "
             "triangles or "
             "non-finite coordinates\n");
    return SpectrumInfo::CheckPairs(data, count, S, M);
}

static void Run()
{
    const SpectrumInfo::SpectrumData data = SpectrumInfo::ReadSpectrumFile(In.value);
    SpectrumInfo::Summary summary;
    summary.spectrumPath = In.value;
    summary.shown = First.given ? std::min<size_t>(WholeNumber(First.value), data.pairCount) : data.pairCount;

    const long long exported = Export.given ? WholeNumber(Export.value) : 0;
    if (Export.given && exported >= data.pairCount)
    {
        Valdor::Fail("[ERROR] Eigenvector index %lld is out of range: the file holds %u eigenpairs\n",
                     exported, data.pairCount);
    }

    if (MeshIn.given)
    {
        const TriangleMesh mesh = ReadMesh(MeshIn.value, data.vectorLength);
        summary.meshPath = MeshIn.value;
        summary.lumped = Lump.given;
        summary.checks = CheckAgainstMesh(data, summary.shown, mesh, Lump.given);
        if (Export.given)
        {
            std::FILE* file = OpenOutput(PlyOut.value);
            SpectrumInfo::WriteColouredPly(file, mesh.positions, mesh.triangles,
                                           data.Vector(size_t(exported)), Ascii.given);
            CloseOutput(file, PlyOut.value);
        }
    }
    if (SvgOut.given)
    {
        std::FILE* file = OpenOutput(SvgOut.value);
        SpectrumInfo::WriteEigenvaluePlot(file, data.eigenvalues.data(), summary.shown);
        CloseOutput(file, SvgOut.value);
    }

    if (Format.value == "csv")
        SpectrumInfo::PrintCsv(data, summary);
    else if (Format.value == "json")
        SpectrumInfo::PrintJson(data, summary);
    else
        SpectrumInfo::PrintText(data, summary);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        Fail("[ERROR] Failed to write the summary to standard output\n");
}

int main(int argc, char* argv[])
{
    return Valdor::RunReportingExceptions(
        [argc, argv]
        {
            Valdor::CmdLineParse(argc - 1, argv + 1, Options);
            if (!In.given)
            {
                ShowUsage(argc > 0 ? argv[0] : "");
                return 1;
            }
            CheckOptions();
            Run();
            return 0;
        });
}
