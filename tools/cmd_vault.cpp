// Commands of the tool: vault.

#include "tools/cli.hpp"

namespace veltrane::cli {

void add_vault_commands(CommandTable&) {}

}  // namespace veltrane::cli
