// Fuzz target: arbitrary bytes read as a .gii surface file.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return Fuzz::ReadAsMeshFile(data, size, ".gii");
}
