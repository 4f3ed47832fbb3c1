// The inspector as a user runs it: summaries against the file's bytes, the check against the mesh
// on exact and on damaged spectra, the exported PLY read back by a parser of its own, the SVG plot,
// and the refusal of broken files and options.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "MeshMaker.h"
#include "Process.h"

namespace
{
const std::string Python = "/usr/bin/python3";

ProcessResult RunInfo(const std::vector<std::string>& options)
{
    std::vector<std::string> arguments{"SpectrumInfo"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunProcess(std::string(VALDOR_BINARY_DIR) + "/SpectrumInfo", arguments);
}

template<typename T> T ReadAt(const std::string& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template<typename T> void WriteAt(std::string& bytes, size_t offset, T value)
{
    std::memcpy(&bytes[offset], &value, sizeof(T));
}

template<typename T> void Append(std::string& bytes, T value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

/// The bytes of a spectrum file with the given eigenvalues and eigenvectors, written by hand.
std::string SpectrumBytes(const std::vector<double>& values, const std::vector<std::vector<double>>& vectors)
{
    std::string bytes;
    Append<uint64_t>(bytes, 0x2019);
    Append<int32_t>(bytes, 8);
    Append<uint32_t>(bytes, static_cast<uint32_t>(values.size()));
    Append<uint32_t>(bytes, vectors.empty() ? 0 : static_cast<uint32_t>(vectors[0].size()));
    for (double v : values) Append(bytes, v);
    for (const auto& vector : vectors)
        for (double v : vector) Append(bytes, v);
    return bytes;
}

std::string WriteMesh(const MeshMaker::Mesh& mesh,
                      MeshMaker::Encoding encoding = MeshMaker::Encoding::BinaryLittleEndian)
{
    const std::string path = TemporaryPath(".ply");
    MeshMaker::WritePly(path, mesh, encoding);
    return path;
}

/// An icosphere with spectra computed by the program itself, with consistent and with lumped mass.
struct ProgramSpectra
{
    static constexpr uint32_t n = 8, m = 162;
    MeshMaker::Mesh sphere = MeshMaker::Icosphere(2);
    std::string mesh, consistent, lumped;

    ProgramSpectra()
        : mesh(WriteMesh(sphere)), consistent(TemporaryPath(".spectrum")), lumped(TemporaryPath(".spectrum"))
    {
        const ProcessResult a = RunSpectrum({"--in", mesh, "--dim", std::to_string(n), "--out", consistent});
        const ProcessResult b =
            RunSpectrum({"--in", mesh, "--dim", std::to_string(n), "--out", lumped, "--lump"});
        if (a.status != 0 || b.status != 0) throw std::runtime_error("Spectrum failed: " + a.err + b.err);
    }
    static const ProgramSpectra& Get()
    {
        static const ProgramSpectra spectra;
        return spectra;
    }
    double Eigenvalue(const std::string& bytes, size_t k) const { return ReadAt<double>(bytes, 20 + 8 * k); }
    double Entry(const std::string& bytes, size_t k, size_t i) const
    {
        return ReadAt<double>(bytes, 20 + 8 * n + 8 * (k * m + i));
    }
};

/// The unit right triangle (0,0,0), (1,0,0), (0,1,0), and its whole spectrum worked out by hand for
/// area 1: stiffness rows (1, −½, −½), (−½, ½, 0), (−½, 0, ½); consistent mass (1 + δ_ij)/12, lumped ⅓.
/// The eigenvectors are the constant, (0, 1, −1) and (−2, 1, 1), scaled to unit mass norm.
struct Triangle
{
    static MeshMaker::Mesh Mesh()
    {
        MeshMaker::Mesh mesh;
        mesh.vertices = {Point<double, 3>(0, 0, 0), Point<double, 3>(1, 0, 0), Point<double, 3>(0, 1, 0)};
        mesh.triangles = {MeshMaker::Triangle(0, 1, 2)};
        return mesh;
    }
    static std::string Consistent()
    {
        const double a = std::sqrt(6.0), b = std::sqrt(2.0);
        return SpectrumBytes({0, 6, 18}, {{1, 1, 1}, {0, a, -a}, {-2 * b, b, b}});
    }
    static std::string Lumped()
    {
        const double a = std::sqrt(1.5), b = 1 / std::sqrt(2.0);
        return SpectrumBytes({0, 1.5, 4.5}, {{1, 1, 1}, {0, a, -a}, {-2 * b, b, b}});
    }
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

/// The rows of a CSV text after its header line, every field a number.
std::vector<std::vector<double>> CsvRows(const std::string& text, const std::string& header)
{
    const std::vector<std::string> lines = Lines(text);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return {};
    EXPECT_EQ(lines[0], header);
    std::vector<std::vector<double>> rows;
    for (size_t i = 1; i < lines.size(); i++)
    {
        std::vector<double> row;
        std::istringstream fields(lines[i]);
        for (std::string field; std::getline(fields, field, ',');)
        {
            char* end = nullptr;
            row.push_back(std::strtod(field.c_str(), &end));
            EXPECT_EQ(*end, '\0') << lines[i];
        }
        rows.push_back(row);
    }
    return rows;
}

/// Residual (column 2) and orthonormality deviation (column 3) of each pair, from the CSV summary; the
/// inspector's status must be `status` (2 for a file that fails its check, after the summary).
std::vector<std::vector<double>> Check(const std::string& spectrum, const std::string& mesh,
                                       bool lump = false, int status = 0)
{
    std::vector<std::string> options{"--in", spectrum, "--mesh", mesh, "--format", "csv"};
    if (lump) options.push_back("--lump");
    const ProcessResult result = RunInfo(options);
    EXPECT_EQ(result.status, status) << result.err;
    if (status == 0)
    {
        EXPECT_EQ(result.err, "");
    }
    return CsvRows(result.out, "k,eigenvalue,residual,orthonormality");
}

/// A coloured PLY file as read by this test's own minimal parser.
struct ColouredPly
{
    struct Vertex
    {
        float x, y, z, value;
        int red, green, blue;
    };
    std::vector<Vertex> vertices;
    std::vector<std::vector<int>> faces;
};

// Parses exactly the layout the inspector promises; anything else fails the test.
ColouredPly ParseColouredPly(const std::string& bytes, bool ascii)
{
    const std::string header =
        std::string("ply\nformat ") + (ascii ? "ascii" : "binary_little_endian") + " 1.0\nelement vertex ";
    ColouredPly ply;
    EXPECT_EQ(bytes.compare(0, header.size(), header), 0) << bytes.substr(0, 200);
    const size_t end = bytes.find("end_header\n");
    if (bytes.compare(0, header.size(), header) != 0 || end == std::string::npos) return ply;
    std::istringstream head(bytes.substr(header.size(), end - header.size()));
    size_t vertexCount = 0, faceCount = 0;
    std::string rest;
    head >> vertexCount;
    std::getline(head, rest);
    std::string properties, line;
    while (std::getline(head, line) && line.rfind("element face ", 0) != 0) properties += line + "\n";
    EXPECT_EQ(properties, "property float x\nproperty float y\nproperty float z\nproperty float value\n"
                          "property uchar red\nproperty uchar green\nproperty uchar blue\n");
    EXPECT_EQ(line.rfind("element face ", 0), 0u);
    faceCount = std::stoul(line.substr(13));
    std::getline(head, line);
    EXPECT_EQ(line, "property list uchar int vertex_indices");
    EXPECT_FALSE(std::getline(head, line)) << line;

    const std::string body = bytes.substr(end + 11);
    if (ascii)
    {
        std::istringstream data(body);
        ply.vertices.resize(vertexCount);
        for (ColouredPly::Vertex& v : ply.vertices)
            data >> v.x >> v.y >> v.z >> v.value >> v.red >> v.green >> v.blue;
        for (size_t f = 0; f < faceCount; f++)
        {
            int count = 0;
            data >> count;
            std::vector<int> face(count > 0 ? count : 0);
            for (int& index : face) data >> index;
            ply.faces.push_back(face);
        }
        EXPECT_FALSE(data.fail());
        std::string trailing;
        EXPECT_FALSE(data >> trailing) << trailing;
    }
    else
    {
        EXPECT_EQ(body.size(), vertexCount * 19 + faceCount * 13);
        if (body.size() != vertexCount * 19 + faceCount * 13) return ply;
        for (size_t i = 0; i < vertexCount; i++)
        {
            const size_t at = 19 * i;
            ply.vertices.push_back({ReadAt<float>(body, at), ReadAt<float>(body, at + 4),
                                    ReadAt<float>(body, at + 8), ReadAt<float>(body, at + 12),
                                    ReadAt<uint8_t>(body, at + 16), ReadAt<uint8_t>(body, at + 17),
                                    ReadAt<uint8_t>(body, at + 18)});
        }
        for (size_t f = 0; f < faceCount; f++)
        {
            const size_t at = 19 * vertexCount + 13 * f;
            EXPECT_EQ(ReadAt<uint8_t>(body, at), 3);
            ply.faces.push_back({ReadAt<int32_t>(body, at + 1), ReadAt<int32_t>(body, at + 5),
                                 ReadAt<int32_t>(body, at + 9)});
        }
    }
    return ply;
}

/// Runs a few lines of Python on a file and returns what they print; `path` is sys.argv[1].
ProcessResult RunPython(const std::string& script, const std::string& path)
{
    return RunProcess(Python, {"python3", "-c", script, path});
}
} // namespace

TEST(SpectrumInfo, WithoutInputPrintsUsageAndExitsOne)
{
    // Like the main program's, the usage text shows the values given so far as the defaults.
    const auto usage = [](const std::string& format)
    {
        return "Usage SpectrumInfo:\n"
               "\t --in <input spectrum>\n"
               "\t[--first <number of eigenpairs listed>=all]\n"
               "\t[--format <text|csv|json>=" +
               format +
               "]\n"
               "\t[--mesh <input mesh: check the eigenpairs against it>]\n"
               "\t[--lump]\n"
               "\t[--export <index of the eigenvector laid onto the mesh, from 0>]\n"
               "\t[--ply <output coloured mesh>]\n"
               "\t[--ascii]\n"
               "\t[--svg <output eigenvalue plot>]\n\t[--triangulate]\n"
               "\t[--boundary neumann|dirichlet=neumann]\n\t[--laplacian cotan|intrinsic=cotan]\n";
    };
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usage("text")}, {{"--in"}, usage("text")}, {{"--format", "json", "--lump"}, usage("json")}};
    for (const auto& [options, out] : cases)
    {
        const ProcessResult result = RunInfo(options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, out);
        EXPECT_EQ(result.err, "");
    }
}

TEST(SpectrumInfo, SummaryReportsTheBytesOfAFileFromTheProgram)
{
    const ProgramSpectra& s = ProgramSpectra::Get();
    const std::string bytes = ReadWholeFile(s.consistent);

    // Plain text: the counts, then "k eigenvalue" rows whose numbers round-trip to the stored bits.
    const ProcessResult text = RunInfo({"--in", s.consistent});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_EQ(lines.size(), 5 + s.n);
    EXPECT_EQ(lines[0], "Spectrum file: " + s.consistent);
    EXPECT_EQ(lines[1], "Eigenpairs: 8");
    EXPECT_EQ(lines[2], "Vertices: 162");
    EXPECT_EQ(lines[3], "Eigenvalues: 8 of 8");
    for (uint32_t k = 0; k < s.n; k++)
    {
        std::istringstream row(lines[5 + k]);
        size_t index;
        std::string value;
        row >> index >> value;
        EXPECT_EQ(index, k);
        EXPECT_EQ(std::strtod(value.c_str(), nullptr), s.Eigenvalue(bytes, k)) << lines[5 + k];
    }

    // CSV, limited to the first three pairs.
    const ProcessResult csv = RunInfo({"--in", s.consistent, "--format", "csv", "--first", "3"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = CsvRows(csv.out, "k,eigenvalue");
    ASSERT_EQ(rows.size(), 3u);
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ(rows[k], (std::vector<double>{double(k), s.Eigenvalue(bytes, k)}));

    // JSON, read by Python's own parser; more pairs asked for than the file holds lists them all.
    const std::string json =
        WriteTemporaryFile(RunInfo({"--in", s.consistent, "--format", "json", "--first", "99"}).out, ".json");
    const ProcessResult parsed =
        RunPython("import json,sys\nd=json.load(open(sys.argv[1]))\n"
                  "print(d['file'], d['eigenpairs'], d['vertices'], d['shown'], sorted(d))\n"
                  "print(' '.join(repr(v) for v in d['eigenvalues']))",
                  json);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    const std::vector<std::string> out = Lines(parsed.out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], s.consistent + " 8 162 8 ['eigenpairs', 'eigenvalues', 'file', 'shown', 'vertices']");
    std::istringstream values(out[1]);
    for (uint32_t k = 0; k < s.n; k++)
    {
        std::string value;
        values >> value;
        EXPECT_EQ(std::strtod(value.c_str(), nullptr), s.Eigenvalue(bytes, k));
    }
}

TEST(SpectrumInfo, CheckConfirmsTheHandComputedTriangleSpectrum)
{
    const std::string mesh = WriteMesh(Triangle::Mesh(), MeshMaker::Encoding::Ascii);
    const std::string consistent = WriteTemporaryFile(Triangle::Consistent(), ".spectrum");
    const std::string lumped = WriteTemporaryFile(Triangle::Lumped(), ".spectrum");
    for (const auto& rows : {Check(consistent, mesh), Check(lumped, mesh, true)})
    {
        ASSERT_EQ(rows.size(), 3u);
        for (const auto& row : rows)
        {
            EXPECT_LT(row[2], 1e-12) << "pair " << row[0];
            EXPECT_LT(row[3], 1e-12) << "pair " << row[0];
        }
    }
    // Checked with the other mass matrix, the non-constant pairs fail both tests, and so does the file.
    for (const auto& rows : {Check(consistent, mesh, true, 2), Check(lumped, mesh, false, 2)})
    {
        ASSERT_EQ(rows.size(), 3u);
        for (size_t k = 1; k < 3; k++)
        {
            EXPECT_GT(rows[k][2], 0.1) << "pair " << k;
            EXPECT_GT(rows[k][3], 0.1) << "pair " << k;
        }
    }
}

TEST(SpectrumInfo, CheckOfTheProgramsOwnSpectraIsTight)
{
    const ProgramSpectra& s = ProgramSpectra::Get();
    for (const auto& rows : {Check(s.consistent, s.mesh), Check(s.lumped, s.mesh, true)})
    {
        ASSERT_EQ(rows.size(), s.n);
        for (const auto& row : rows)
        {
            EXPECT_LT(row[2], 1e-6) << "pair " << row[0];
            EXPECT_LT(row[3], 1e-6) << "pair " << row[0];
        }
    }

    // The text summary names the mesh, the mass and the worst pairs.
    const ProcessResult text = RunInfo({"--in", s.lumped, "--mesh", s.mesh, "--lump", "--first", "2"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[3], "Mesh: " + s.mesh + " (lumped mass)");
    EXPECT_EQ(lines[4].rfind("Largest residual: ", 0), 0u);
    EXPECT_EQ(lines[5].rfind("Largest orthonormality deviation: ", 0), 0u);
    // λ₁ has three copies: below a shift above the second pair lie three eigenvalues, two in the file,
    // and below its cluster only the first; the others are copies of the last listed one.
    EXPECT_EQ(lines[6].rfind("Eigenvalues below ", 0), 0u);
    EXPECT_NE(lines[6].find(": 4, in the file: 4"), std::string::npos) << lines[6];
    EXPECT_EQ(lines[7], "Eigenvalues: 2 of 8");
}

TEST(SpectrumInfo, DamagedEigenpairsShowInTheCheck)
{
    const ProgramSpectra& s = ProgramSpectra::Get();
    const std::string bytes = ReadWholeFile(s.consistent);
    const auto original = Check(s.consistent, s.mesh);
    ASSERT_EQ(original.size(), s.n);
    for (const auto& row : original) ASSERT_LT(row[2], 1e-6);

    // λ₃ raised by 1%: as S φ = λ M φ, the residual becomes 0.01·λ / ((1.01·λ + 4π) + λ); the rest stay.
    std::string raised = bytes;
    const double lambda = s.Eigenvalue(bytes, 3), pi = std::acos(-1.0);
    WriteAt(raised, 20 + 8 * 3, 1.01 * lambda);
    const auto perturbed = Check(WriteTemporaryFile(raised, ".spectrum"), s.mesh, false, 2);
    ASSERT_EQ(perturbed.size(), s.n);
    EXPECT_NEAR(perturbed[3][2], 0.01 * lambda / (2.01 * lambda + 4 * pi), 1e-7);
    for (uint32_t k = 0; k < s.n; k++)
    {
        if (k != 3)
        {
            EXPECT_LT(perturbed[k][2], 1e-6);
        }
        EXPECT_LT(perturbed[k][3], 1e-6);
    }

    // φ₂ scaled by 1.1: its squared mass norm becomes 1.21; the residual does not depend on the scale.
    std::string scaled = bytes;
    for (uint32_t i = 0; i < s.m; i++)
        WriteAt(scaled, 20 + 8 * s.n + 8 * (2 * s.m + i), 1.1 * s.Entry(bytes, 2, i));
    const auto stretched = Check(WriteTemporaryFile(scaled, ".spectrum"), s.mesh, false, 2);
    ASSERT_EQ(stretched.size(), s.n);
    EXPECT_NEAR(stretched[2][3], 0.21, 1e-6);
    for (uint32_t k = 0; k < s.n; k++)
    {
        EXPECT_LT(stretched[k][2], 1e-6);
        if (k != 2)
        {
            EXPECT_LT(stretched[k][3], 1e-6);
        }
    }
}

TEST(SpectrumInfo, FileWithAPairRemovedIsIncomplete)
{
    // Pair 2 taken out of the program's 8: below a shift above the last pair lie 9 eigenvalues, the file
    // holds 7 pairs; every remaining pair is still accurate.
    const ProgramSpectra& s = ProgramSpectra::Get();
    const std::string bytes = ReadWholeFile(s.consistent);
    std::vector<double> values;
    std::vector<std::vector<double>> vectors;
    for (uint32_t k = 0; k < s.n; k++)
    {
        if (k == 2) continue;
        values.push_back(s.Eigenvalue(bytes, k));
        vectors.emplace_back();
        for (uint32_t i = 0; i < s.m; i++) vectors.back().push_back(s.Entry(bytes, k, i));
    }
    const std::string damaged = WriteTemporaryFile(SpectrumBytes(values, vectors), ".spectrum");
    const ProcessResult result = RunInfo({"--in", damaged, "--mesh", s.mesh});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("[ERROR] The spectrum is incomplete: 9 eigenvalues lie below ", 0), 0u)
        << result.err;
    EXPECT_NE(result.err.find(", the file holds 7\n"), std::string::npos) << result.err;
    const std::vector<std::string> lines = Lines(result.out);
    ASSERT_GT(lines.size(), 7u);
    EXPECT_NE(lines[7].find("(incomplete)"), std::string::npos) << lines[7];
    for (const auto& row : Check(damaged, s.mesh, false, 2)) EXPECT_LT(row[2], 1e-8) << "pair " << row[0];
}

TEST(SpectrumInfo, PairsOfOtherMatricesAreSaidToBeSo)
{
    // The file of one mass matrix checked with the other, and a file of the sphere at area 4 (what a
    // computation without the scaling to area 1 gives: λ/4, and φ/2 for unit mass norm), checked
    // against the mesh: the message says that the pairs belong to other matrices, after the finding.
    const ProgramSpectra& s = ProgramSpectra::Get();
    const std::string bytes = ReadWholeFile(s.consistent);
    std::vector<double> values;
    std::vector<std::vector<double>> vectors;
    for (uint32_t k = 0; k < s.n; k++)
    {
        values.push_back(s.Eigenvalue(bytes, k) / 4);
        vectors.emplace_back();
        for (uint32_t i = 0; i < s.m; i++) vectors.back().push_back(s.Entry(bytes, k, i) / 2);
    }
    const std::string unscaled = WriteTemporaryFile(SpectrumBytes(values, vectors), ".spectrum");
    const std::string hint =
        "[ERROR] The file's pairs do not fit the matrices of this mesh: were they computed "
        "at another scale (not of area 1), with the other mass matrix, or with another --boundary or "
        "--laplacian? (This check used "
        "the ";
    const struct
    {
        const char* name;
        std::vector<std::string> options;
        const char* finding;
        const char* used;
    } cases[] = {
        {"consistent file, lumped check",
         {"--in", s.consistent, "--mesh", s.mesh, "--lump"},
         "[ERROR] Eigenpair ",
         "lumped mass; without --lump it uses the consistent one)\n"},
        {"lumped file, consistent check",
         {"--in", s.lumped, "--mesh", s.mesh},
         "[ERROR] The spectrum does not fit the mesh: 4 eigenvalues lie below ",
         "consistent mass; --lump selects the lumped one)\n"},
        {"file of area 4",
         {"--in", unscaled, "--mesh", s.mesh},
         "[ERROR] The spectrum does not fit the mesh: ",
         "consistent mass; --lump selects the lumped one)\n"},
    };
    for (const auto& c : cases)
    {
        const ProcessResult result = RunInfo(c.options);
        EXPECT_EQ(result.status, 2) << c.name;
        const std::vector<std::string> lines = Lines(result.err);
        ASSERT_EQ(lines.size(), 2u) << c.name << ": " << result.err;
        EXPECT_EQ(lines[0].rfind(c.finding, 0), 0u) << c.name << ": " << lines[0];
        EXPECT_EQ(lines[1] + "\n", hint + c.used) << c.name;
    }
    // Beside them, the program's own files pass, and a pair taken out is still only incomplete (above).
    EXPECT_EQ(RunInfo({"--in", s.lumped, "--mesh", s.mesh, "--lump"}).status, 0);
}

TEST(SpectrumInfo, CheckSeesTheShapeOfTheMeshNotItsSizeOrPlace)
{
    // Scaled and turned, the sphere has the same spectrum: the check rescales to area 1. (Scaling by 4
    // and a quarter turn are exact in single precision; a shift would round the positions, and split
    // the copies of an eigenvalue differently from the file's.)
    const ProgramSpectra& s = ProgramSpectra::Get();
    MeshMaker::Mesh moved = s.sphere, bumped = s.sphere;
    for (Point<double, 3>& p : moved.vertices) p = Point<double, 3>(4 * p[1], -4 * p[0], 4 * p[2]);
    for (const auto& row : Check(s.consistent, WriteMesh(moved)))
    {
        EXPECT_LT(row[2], 1e-6) << "pair " << row[0];
        EXPECT_LT(row[3], 1e-6) << "pair " << row[0];
    }
    // A mesh of the same size but another shape (the upper half stretched) does not carry these pairs.
    for (Point<double, 3>& p : bumped.vertices)
        if (p[2] > 0) p = Point<double, 3>(p[0], p[1], 2 * p[2]);
    const auto rows = Check(s.consistent, WriteMesh(bumped), false, 2);
    ASSERT_EQ(rows.size(), s.n);
    for (uint32_t k = 1; k < s.n; k++) EXPECT_GT(rows[k][2], 1e-3) << "pair " << k;
}

TEST(SpectrumInfo, ExportedPlyCarriesTheMeshValuesAndColours)
{
    // On the triangle: φ₁ ∝ (0, 1, −1) gives white, red, blue; φ₂ ∝ (−2, 1, 1) gives blue and half red.
    const MeshMaker::Mesh triangle = Triangle::Mesh();
    const std::string mesh = WriteMesh(triangle),
                      spectrum = WriteTemporaryFile(Triangle::Consistent(), ".spectrum");
    struct Case
    {
        const char* k;
        int colours[3][3];
    };
    const Case cases[] = {{"1", {{255, 255, 255}, {255, 0, 0}, {0, 0, 255}}},
                          {"2", {{0, 0, 255}, {255, 128, 128}, {255, 128, 128}}}};
    for (const Case& c : cases)
        for (bool ascii : {false, true})
        {
            const std::string out = TemporaryPath(".ply");
            std::vector<std::string> options{"--in", spectrum, "--mesh", mesh, "--export", c.k, "--ply", out};
            if (ascii) options.push_back("--ascii");
            const ProcessResult result = RunInfo(options);
            ASSERT_EQ(result.status, 0) << result.err;
            const ColouredPly ply = ParseColouredPly(ReadWholeFile(out), ascii);
            ASSERT_EQ(ply.vertices.size(), 3u);
            ASSERT_EQ(ply.faces, (std::vector<std::vector<int>>{{0, 1, 2}}));
            const std::string bytes = Triangle::Consistent();
            for (int i = 0; i < 3; i++)
            {
                const ColouredPly::Vertex& v = ply.vertices[i];
                EXPECT_EQ(v.x, float(triangle.vertices[i][0]));
                EXPECT_EQ(v.y, float(triangle.vertices[i][1]));
                EXPECT_EQ(v.z, 0.f);
                EXPECT_EQ(v.value, float(ReadAt<double>(bytes, 20 + 8 * 3 + 8 * (3 * std::atoi(c.k) + i))));
                EXPECT_EQ((std::vector<int>{v.red, v.green, v.blue}),
                          (std::vector<int>{c.colours[i][0], c.colours[i][1], c.colours[i][2]}))
                    << "vertex " << i << " of eigenvector " << c.k << (ascii ? " (ascii)" : " (binary)");
            }
        }

    // On the sphere: every vertex, positions as in the mesh, colours following value / max |value|.
    const ProgramSpectra& s = ProgramSpectra::Get();
    const std::string bytes = ReadWholeFile(s.consistent), out = TemporaryPath(".ply");
    const ProcessResult result =
        RunInfo({"--in", s.consistent, "--mesh", s.mesh, "--export", "5", "--ply", out});
    ASSERT_EQ(result.status, 0) << result.err;
    const ColouredPly ply = ParseColouredPly(ReadWholeFile(out), false);
    ASSERT_EQ(ply.vertices.size(), s.m);
    ASSERT_EQ(ply.faces.size(), s.sphere.triangles.size());
    for (size_t t = 0; t < ply.faces.size(); t++)
        EXPECT_EQ(ply.faces[t], (std::vector<int>{s.sphere.triangles[t][0], s.sphere.triangles[t][1],
                                                  s.sphere.triangles[t][2]}));
    double largest = 0;
    for (uint32_t i = 0; i < s.m; i++) largest = std::max(largest, std::abs(s.Entry(bytes, 5, i)));
    int extremes = 0;
    for (uint32_t i = 0; i < s.m; i++)
    {
        const ColouredPly::Vertex& v = ply.vertices[i];
        const double value = s.Entry(bytes, 5, i), t = value / largest;
        EXPECT_EQ(v.x, float(s.sphere.vertices[i][0]));
        EXPECT_EQ(v.value, float(value));
        const int fade = int(std::lround(255 * (1 - std::abs(t))));
        EXPECT_EQ((std::vector<int>{v.red, v.green, v.blue}),
                  (t >= 0 ? std::vector<int>{255, fade, fade} : std::vector<int>{fade, fade, 255}))
            << "vertex " << i;
        extremes += std::abs(value) == largest && fade == 0;
    }
    EXPECT_GE(extremes, 1);
}

TEST(SpectrumInfo, SvgPlotIsAWellFormedDocument)
{
    // Python's XML parser reads it; every coordinate is a finite number; the points (the circles but
    // the legend's last one) rise with k for ascending eigenvalues; values no mesh has are left out.
    const std::string script =
        "import math, sys, xml.etree.ElementTree as E\nr = E.parse(sys.argv[1]).getroot()\n"
        "n = '{http://www.w3.org/2000/svg}'\ntexts = [e.text or '' for e in r.iter(n + 'text')]\n"
        "numbers = [float(v) for e in r.iter() for a, v in e.attrib.items() if a in "
        "('x','y','x1','y1','x2','y2',"
        "'cx','cy','r')]\ncy = [float(c.get('cy')) for c in r.iter(n + 'circle')][:-1]\n"
        "print(r.tag == n + 'svg', len(cy), 'k' in texts, any('Weyl' in t for t in texts),"
        " all(map(math.isfinite, numbers)), cy == sorted(cy, reverse=True))";
    const ProgramSpectra& s = ProgramSpectra::Get();
    const std::string odd = WriteTemporaryFile(
        SpectrumBytes({-1e308, -1e200, 0, 3, 1e200, 1e308}, std::vector<std::vector<double>>(6, {1})),
        ".spectrum");
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--in", s.consistent, "--first", "6"}, "True 6 True True True True\n"},
        {{"--in", odd}, "True 2 True True True True\n"},
    };
    for (const auto& [options, expected] : cases)
    {
        const std::string out = TemporaryPath(".svg");
        std::vector<std::string> withSvg = options;
        withSvg.insert(withSvg.end(), {"--svg", out});
        const ProcessResult result = RunInfo(withSvg);
        ASSERT_EQ(result.status, 0) << result.err;
        const ProcessResult parsed = RunPython(script, out);
        ASSERT_EQ(parsed.status, 0) << parsed.err;
        EXPECT_EQ(parsed.out, expected) << options[1];
    }
}

TEST(SpectrumInfo, BrokenSpectrumFilesAreRefusedWithAClearMessage)
{
    const std::string good = ReadWholeFile(ProgramSpectra::Get().consistent);
    std::string foreign = SpectrumBytes({1}, {{1, 2}}), narrow = foreign, huge = foreign;
    std::string notANumber = good, infinite = good, unordered = good;
    WriteAt<double>(notANumber, 20 + 8 * 2, NAN);
    WriteAt<double>(infinite, 20 + 8 * 8 + 8 * (3 * 162 + 7), -INFINITY);
    WriteAt<double>(unordered, 20 + 8 * 5, 0.5);
    WriteAt<uint64_t>(foreign, 0, 0x2020);
    WriteAt<int32_t>(narrow, 8, 4);
    WriteAt<uint32_t>(huge, 12, 0xFFFFFFFF);
    WriteAt<uint32_t>(huge, 16, 0xFFFFFFFF);
    struct Case
    {
        const char* name;
        std::string bytes, message; // message with "@" for the path
    };
    const Case cases[] = {
        {"empty", "", "Not a spectrum file: @ is 0 bytes long, shorter than the 20-byte header"},
        {"19 bytes", good.substr(0, 19),
         "Not a spectrum file: @ is 19 bytes long, shorter than the 20-byte header"},
        {"truncated", good.substr(0, good.size() - 1),
         "Spectrum file has the wrong length: @ is 10451 bytes long, but 8 pairs of length 162 need 10452 "
         "bytes"},
        {"one byte too long", good + '\0',
         "Spectrum file has the wrong length: @ is 10453 bytes long, but 8 pairs of length 162 need 10452 "
         "bytes"},
        {"foreign signature", foreign, "Not a spectrum file: @ has signature 0x2020 instead of 0x2019"},
        {"real width 4", narrow, "Unsupported real width in @: 4 bytes instead of 8"},
        {"huge counts", huge,
         "Spectrum file has the wrong length: @ is 44 bytes long, but 4294967295 pairs of length 4294967295 "
         "need "
         "147573952555316674580 bytes"},
        {"NaN eigenvalue", notANumber, "Spectrum file holds a non-finite value: @, eigenvalue 2"},
        {"infinite entry", infinite, "Spectrum file holds a non-finite value: @, eigenvector 3, entry 7"},
        {"out of order", unordered,
         "Spectrum file has eigenvalues out of order: @, eigenvalue 5 is below eigenvalue 4"},
    };
    for (const Case& c : cases)
    {
        const std::string path = WriteTemporaryFile(c.bytes, ".spectrum");
        std::string message = c.message;
        message.replace(message.find('@'), 1, path);
        const ProcessResult result = RunInfo({"--in", path, "--format", "json"});
        EXPECT_EQ(result.status, 2) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, "[ERROR] " + message + "\n") << c.name;
    }

    const ProcessResult missing = RunInfo({"--in", "/nonexistent/x.spectrum"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "[ERROR] Failed to open file for reading: /nonexistent/x.spectrum\n");
    const ProcessResult directory = RunInfo({"--in", "/tmp"});
    EXPECT_EQ(directory.status, 2);
    EXPECT_EQ(directory.err, "[ERROR] Not a regular file: /tmp\n");

    // No eigenpairs at all is a valid, if empty, file.
    const ProcessResult empty =
        RunInfo({"--in", WriteTemporaryFile(SpectrumBytes({}, {}), ".spectrum"), "--format", "csv"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "k,eigenvalue\n");
}

TEST(SpectrumInfo, BadOptionsMeshesAndOutputsAreRefused)
{
    const ProgramSpectra& s = ProgramSpectra::Get();
    const std::string in = s.consistent, mesh = s.mesh;
    const std::string otherMesh = WriteMesh(MeshMaker::Icosphere(1));
    struct Case
    {
        std::vector<std::string> options;
        std::string err;
    };
    const Case cases[] = {
        {{"--format", "xml"}, "[ERROR] Unknown output format: xml (use text, csv or json)\n"},
        {{"--first", "0"}, "[ERROR] Number of eigenpairs listed must be a positive integer: 0\n"},
        {{"--first", "3x"}, "[ERROR] Number of eigenpairs listed must be a positive integer: 3x\n"},
        {{"--mesh", mesh, "--export", "-1", "--ply", "/tmp/x.ply"},
         "[ERROR] Eigenvector index must be a non-negative integer: -1\n"},
        {{"--mesh", mesh, "--export", "8", "--ply", "/tmp/x.ply"},
         "[ERROR] Eigenvector index 8 is out of range: the file holds 8 eigenpairs\n"},
        {{"--mesh", mesh, "--export", "1"},
         "[ERROR] Exporting an eigenvector needs --export <index>, --ply <output> and --mesh <mesh>\n"},
        {{"--export", "1", "--ply", "/tmp/x.ply"},
         "[ERROR] Exporting an eigenvector needs --export <index>, --ply <output> and --mesh <mesh>\n"},
        {{"--lump"}, "[ERROR] --lump selects the mass matrix of the mesh check and needs --mesh <mesh>\n"},
        {{"--mesh", otherMesh},
         "[ERROR] The mesh does not match the spectrum: " + otherMesh +
             " has 42 vertices, the eigenvectors 162 entries\n"},
        {{"--mesh", mesh, "--export", "1", "--ply", "/nonexistent/x.ply"},
         "[ERROR] Failed to open file for writing: /nonexistent/x.ply\n"},
        {{"--svg", "/dev/full"}, "[ERROR] Failed to write file: /dev/full\n"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> options{"--in", in};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const ProcessResult result = RunInfo(options);
        EXPECT_EQ(result.status, 2) << c.err;
        EXPECT_EQ(result.out, "") << c.err;
        EXPECT_EQ(result.err, c.err);
    }

    // The mesh reader's own error, printed as the program prints it.
    const ProcessResult unreadable = RunInfo({"--in", in, "--mesh", "/nonexistent/mesh"});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.err, "[EXCEPTION] Include/Valdor/Ply (Line 253)\n            PLY::ReadPolygons\n"
                              "            could not create read ply file: /nonexistent/mesh\n"
                              "            /nonexistent/mesh.ply: No such file or directory\n");

    // A triangle pointing past the last vertex, and one without triangles at all.
    MeshMaker::Mesh broken = s.sphere;
    broken.triangles[7][1] = 162;
    const ProcessResult outside = RunInfo({"--in", in, "--mesh", WriteMesh(broken)});
    EXPECT_EQ(outside.status, 2);
    EXPECT_NE(outside.err.find("vertex index 162"), std::string::npos) << outside.err;
    broken = s.sphere;
    broken.triangles.push_back(MeshMaker::Triangle(0, 0, 1));
    const std::string degenerateMesh = WriteMesh(broken);
    const ProcessResult degenerate = RunInfo({"--in", in, "--mesh", degenerateMesh});
    EXPECT_EQ(degenerate.status, 2);
    EXPECT_EQ(degenerate.err, "[ERROR] " + degenerateMesh +
                                  ": 1 triangles have zero area, and so no finite cotangent weights: 320\n");
    broken.triangles.clear();
    const std::string noTriangles = WriteMesh(broken);
    const ProcessResult empty = RunInfo({"--in", in, "--mesh", noTriangles});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "[ERROR] The mesh has no triangles: " + noTriangles + "\n");

    // A summary that cannot be written is an error too.
    const ProcessResult full = RunProcess("/bin/sh", {"sh", "-c", "exec \"$0\" --in \"$1\" > /dev/full",
                                                      std::string(VALDOR_BINARY_DIR) + "/SpectrumInfo", in});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "[ERROR] Failed to write the summary to standard output\n");
}
