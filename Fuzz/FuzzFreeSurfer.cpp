// Fuzz target: arbitrary bytes read as a FreeSurfer surface, known by its magic number whatever the name.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Fuzz::ReadAsMeshFile(data, size, ".white");
}
