// Commands of the tool: identity.

#include "tools/cli.hpp"

namespace veltrane::cli {

void add_identity_commands(CommandTable&) {}

}  // namespace veltrane::cli
