// Commands of the tool: exchange.

#include "tools/cli.hpp"

namespace veltrane::cli {

void add_exchange_commands(CommandTable&) {}

}  // namespace veltrane::cli
