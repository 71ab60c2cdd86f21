// Commands of the tool: directory.

#include "tools/cli.hpp"

namespace veltrane::cli {

void add_directory_commands(CommandTable&) {}

}  // namespace veltrane::cli
