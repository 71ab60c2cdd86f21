// Commands of the tool: the cell directory and the status queries.

#include "tools/cli.hpp"
#include "veltrane/cell/cell_session.hpp"

namespace veltrane::cli {
namespace {

int cells(Context& ctx) {
    ctx.expect_args(0, 1);
    // The only accepted argument is the --refresh flag; anything else in its place is a usage
    // error.
    if (!ctx.args.empty() && ctx.args[0] != "--refresh") throw UsageError("unknown option " + ctx.args[0]);
    // After the check above, any argument present can only be --refresh.
    const bool refresh = !ctx.args.empty();
    Cell cell(ctx.config());
    // with_cell runs the listing on the cell; run blocks until the coroutine ends and rethrows any
    // exception it raised.
    print_json(run(with_cell(cell, [refresh](Cell& c) { return c.list_cells(refresh); })));
    return 0;
}

int agents(Context& ctx) {
    ctx.expect_args(0, 0);
    Cell cell(ctx.config());
    print_json(run(with_cell(cell, [](Cell& c) { return c.list_agents(); })));
    return 0;
}

int tools(Context& ctx) {
    ctx.expect_args(0, 0);
    Cell cell(ctx.config());
    print_json(run(with_cell(cell, [](Cell& c) { return c.list_tools(); })));
    return 0;
}

int status(Context& ctx) {
    ctx.expect_args(1, 1);
    const std::string& which = ctx.args[0];
    // Checked before a cell is built or anything is run.
    if (which != "dns" && which != "legal" && which != "version") throw UsageError("unknown status " + which);
    Cell cell(ctx.config());
    // which is captured by reference, which holds because run blocks until the coroutine has
    // finished while ctx.args is still alive.
    Json result = run(with_cell(cell, [&which](Cell& c) -> asio::awaitable<Json> {
        if (which == "dns") co_return co_await c.check_dns_status();
        if (which == "legal") co_return co_await c.check_legal_status();
        // Given the check above, any value reaching here is "version".
        co_return co_await c.check_client_version();
    }));
    print_json(result);
    return 0;
}

}  // namespace

void add_directory_commands(CommandTable& table) {
    table["cells"] = cells;
    table["agents"] = agents;
    table["tools"] = tools;
    table["status"] = status;
}

}  // namespace veltrane::cli
