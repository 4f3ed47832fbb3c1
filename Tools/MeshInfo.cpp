// Reads a mesh file of any known format and reports what the spectrum program depends on:
// vertices in use, components, boundary, manifoldness, orientation, degenerate and repeated
// triangles and positions, extent, area, and what the program will do with the mesh.
#include <cstdio>
#include <cstring>
#include <string>

#include "MeshInfoReport.h"
#include "VolumeInfoReport.h"
#include "Valdor/MeshDiagnosis"
#include "Valdor/MeshFile"
#include "Valdor/Messages"

// Turns the command line into a path, a report format and a triangulation flag, then sends the
// mesh down one of two routes: volume meshes to DiagnoseVolume and PrintVolume, surface meshes to
// DiagnoseMesh and the text or JSON printer. Arguments and the format name are checked before the
// path is looked at. Everything runs in the lambda passed to RunReportingExceptions, whose return
// value is the lambda's status: 1 for a usage mistake, 0 after a report.
static void ShowUsage(const char* programName)
{
    std::printf("Usage %s <mesh> [--format text|json] [--triangulate]\n", programName);
    std::printf("\t<mesh>: a .ply, .obj, .off or .stl file\n");
    std::printf("\t        or a tetrahedral volume: a Medit .mesh or gmsh .msh file\n");
    std::printf("\t--format: the report as text (default) or as JSON\n");
    std::printf("\t--triangulate: read polygons as fans of triangles instead of refusing them\n");
}

int main(int argc, char* argv[])
{
    return Valdor::RunReportingExceptions(
        [argc, argv]
        {
            std::string path, format = "text";
            bool triangulate = false, usage = false;
            for (int i = 1; i < argc && !usage; i++)
            {
                const std::string argument = argv[i];
                // A --format in last place has no value to take, so it falls through to the usage
                // branch, as do unknown options and a second path.
                if (argument == "--triangulate")
                    triangulate = true;
                else if (argument == "--format" && i + 1 < argc)
                    format = argv[++i];
                else if (argument.rfind("--", 0) != 0 && path.empty())
                    path = argument;
                else
                    usage = true;
            }
            if (usage || path.empty())
            {
                ShowUsage(argc > 0 ? argv[0] : "MeshInfo");
                return 1;
            }
            if (format != "text" && format != "json")
                Valdor::Fail("[ERROR] Unknown report format: %s (text or json)\n", format.c_str());

            // Tested before ReadMesh, which handles surfaces. The --triangulate flag plays no part
            // on this route.
            if (Valdor::IsVolumeMesh(path))
            {
                MeshInfo::PrintVolume(path, MeshInfo::DiagnoseVolume(Valdor::ReadVolumeMesh(path)),
                                      format == "json");
                return 0;
            }
            const Valdor::MeshDiagnosis diagnosis = Valdor::DiagnoseMesh(Valdor::ReadMesh(path, triangulate));
            // Goes to standard error, so JSON on standard output stays parsable.
            MeshInfo::WarnPositionRounding(path, diagnosis);
            if (format == "json")
                MeshInfo::PrintJson(path, diagnosis);
            else
                MeshInfo::PrintText(path, diagnosis);
            return 0;
        });
}
