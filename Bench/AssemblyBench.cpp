// Seconds per stage of the finite-element assembly of an icosphere, on one thread and on all.
//
// Usage: AssemblyBench [icosphere level, default 8: 1,310,720 triangles]
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MeshMaker.h"
#include "Valdor/FEMMesh"
#include "Valdor/ProgramStart"
#include "Valdor/Threads"

namespace
{
// One row of the printed table. Rows of separate runs are matched by position, not by name, so
// every run has to push the same stages in the same order.
struct Stage
{
    std::string name;
    double seconds;
};

double Seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs every stage once on `threads` threads; the stiffness path is taken apart into its steps.
std::vector<Stage> RunStages(const MeshMaker::Mesh& source, int threads)
{
    // The setting outlives this call: OpenMP keeps it for later parallel regions until the next
    // call changes it.
    omp_set_num_threads(threads);
    std::vector<Stage> stages;
    // Runs the work at once and appends its row. Results are assigned to variables outside the
    // lambdas, so that later stages can use them as input.
    const auto time = [&](const std::string& name, const std::function<void()>& work) {
        stages.push_back({name, Seconds(work)});
    };

    const SimplexIndex<2, int>* triangles = source.triangles.data();
    const size_t triangleCount = source.triangles.size();
    // The table dies at the end of the lambda, so its destruction is part of the measured time.
    time("edge table alone", [&] { EdgeTable table(triangles, triangleCount); });
    std::unique_ptr<FEM::Mesh> mesh;
    time("mesh record (with edge table)",
         [&] { mesh = std::make_unique<FEM::Mesh>(triangles, triangleCount); });
    time("metrics and area",
         [&]
         {
             mesh->SetMetricFromEmbedding([&](unsigned int v) { return source.vertices[v]; });
             mesh->SetArea(1.0);
         });

    SparseMatrix<double, int> consistent, lumped, edgeMass, differential, transposed, weighted, stiffness;
    time("mass (consistent)", [&] { consistent = mesh->GetMassMatrix(false); });
    time("mass (lumped)", [&] { lumped = mesh->GetMassMatrix(true); });
    time("edge mass", [&] { edgeMass = mesh->GetEdgeMassMatrix(); });
    time("differential", [&] { differential = mesh->GetDifferential(); });
    time("transpose", [&] { transposed = differential.Transpose(); });
    time("product Dt * M1", [&] { weighted = transposed * edgeMass; });
    time("product (Dt M1) * D", [&] { stiffness = weighted * differential; });
    time("compaction", [&] { FEM::CompactRows(stiffness, true); });
    double stiffnessSteps = 0;
    // Sums the last six rows, from edge mass to compaction: with 11 rows pushed so far, these are
    // indices 5 to 10. A step added to or taken from the stiffness path changes the 6.
    for (size_t s = stages.size() - 6; s < stages.size(); s++) stiffnessSteps += stages[s].seconds;
    stages.push_back({"  stiffness steps summed", stiffnessSteps});
    time("GetStiffnessMatrix whole", [&] { stiffness = mesh->GetStiffnessMatrix(); });

    std::vector<double> in(consistent.RowCount(), 1.0), out(consistent.RowCount());
    const int products = 200;
    time("MultiplyVector (consistent mass), per call",
         [&]
         {
             for (int n = 0; n < products; n++) consistent.MultiplyVector(in.data(), out.data(), 0);
         });
    // Turns the time of all 200 products into the time of one. It acts on the last row, so it must
    // directly follow the stage it scales.
    stages.back().seconds /= products;
    return stages;
}
} // namespace

VALDOR_PROGRAM_START

int main(int argc, char* argv[])
{
    Valdor::ConfigureThreadCount();
    // atoi yields 0 for text without a leading number, so such an argument runs level 0.
    const int level = argc > 1 ? std::atoi(argv[1]) : 8;
    if (level < 0 || level > 9)
    {
        std::fprintf(stderr, "[ERROR] Icosphere level must lie in 0 ... 9: %s\n", argv[1]);
        return 2;
    }
    const MeshMaker::Mesh sphere = MeshMaker::Icosphere(level);
    // Has to be read before the first run, because RunStages(…, 1) lowers the value to 1.
    const int all = omp_get_max_threads();
    std::printf("Icosphere(%d): %zu vertices, %zu triangles\n", level, sphere.vertices.size(),
                sphere.triangles.size());

    // The best of three runs per stage: other processes on the machine only ever slow a run down.
    const auto best = [&](int threads)
    {
        std::vector<Stage> stages = RunStages(sphere, threads);
        for (int run = 1; run < 3; run++)
        {
            // Each row keeps its own minimum, perhaps from different runs, so the row of summed
            // stiffness steps can exceed the sum of the steps printed above it.
            const std::vector<Stage> again = RunStages(sphere, threads);
            for (size_t s = 0; s < stages.size(); s++)
                stages[s].seconds = std::min(stages[s].seconds, again[s].seconds);
        }
        return stages;
    };
    const std::vector<Stage> one = best(1), many = best(all);

    std::printf("%-44s %12s %12s %9s\n", "stage", "1 thread", (std::to_string(all) + " threads").c_str(),
                "speed-up");
    double totalOne = 0, totalMany = 0;
    for (size_t s = 0; s < one.size(); s++)
    {
        std::printf("%-44s %11.4fs %11.4fs %8.1fx\n", one[s].name.c_str(), one[s].seconds, many[s].seconds,
                    one[s].seconds / many[s].seconds);
        // rfind with position 0 tests for a prefix. Five rows count: mesh record, metrics, both
        // masses and the whole stiffness call. "edge mass" does not begin with "mass", and the
        // single stiffness steps stay out, so that the stiffness is not counted twice.
        const bool counted = one[s].name.rfind("mesh", 0) == 0 || one[s].name.rfind("metrics", 0) == 0 ||
                             one[s].name.rfind("mass", 0) == 0 || one[s].name == "GetStiffnessMatrix whole";
        if (counted) totalOne += one[s].seconds, totalMany += many[s].seconds;
    }
    std::printf("%-44s %11.4fs %11.4fs %8.1fx\n", "total: mesh, metrics, both masses, stiffness", totalOne,
                totalMany, totalOne / totalMany);
    return 0;
}
