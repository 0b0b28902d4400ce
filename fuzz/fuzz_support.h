// What the fuzz targets share: a machine folder of their own, and the input as a file for the
// readers that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orva::fuzz {

// A temporary machine folder, made the process's (and ORVA_MACHINE) on first use and removed
// when the process ends normally; a crash leaves it for the one who looks at the crash.
const std::string& MachineFolder();

// Writes data to the file name in the machine folder, replacing what was there; its path.
std::string WriteInputFile(const std::string& name, const std::uint8_t* data, std::size_t size);
std::string WriteInputFile(const std::string& name, std::string_view text);

}  // namespace orva::fuzz
