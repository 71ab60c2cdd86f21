// Commands of the tool: onboarding.

#include "tools/cli.hpp"

namespace veltrane::cli {

void add_onboarding_commands(CommandTable&) {}

}  // namespace veltrane::cli
