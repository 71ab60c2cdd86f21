#pragma once
// Where the tree's sources and the build's programs are, for tests that read data files or
// start programs of the build. The places are compiled into one generated file in the build
// folder (test_paths.cpp.in), so that a clone elsewhere compiles that file again, not every test.

#include <filesystem>

namespace veltrane::testing {

const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();

}  // namespace veltrane::testing
