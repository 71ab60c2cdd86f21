// Commands of the tool: onboarding and administration of a cell.

#include "tools/cli.hpp"
#include "veltrane/cell/cell_session.hpp"

#include <optional>
#include <string>
#include <utility>

namespace veltrane::cli {
namespace {

// Runs one operation of the cell; the cell's HTTP session is closed afterwards.
template <class Operation>
auto run_on(Cell& cell, Operation operation) {
    // run drives the operation wrapped by with_cell to completion on a fresh io_context and
    // returns its value.
    return run(with_cell(cell, std::move(operation)));
}

// Turns an empty optional into a NoResult carrying reason, and otherwise moves the value out.
template <class T>
T required(std::optional<T> result, const char* reason) {
    if (!result) throw NoResult(reason);
    return std::move(*result);
}

int connect(Context& ctx) {
    ctx.expect_args(0, 0);
    // Read before the cell is built; one trailing line ending is removed.
    std::string mnemonic = read_secret_line();
    Cell cell(ctx.config());
    print_json(required(run_on(cell, [&](Cell& c) { return c.connect_cell(mnemonic); }), "the cell was not connected"));
    return 0;
}

int create_community(Context& ctx) {
    ctx.expect_args(0, 0);
    Cell cell(ctx.config());
    print_json(
        required(run_on(cell, [](Cell& c) { return c.create_community_cell(); }), "no community cell was created"));
    return 0;
}

int send_verification(Context& ctx) {
    ctx.expect_args(2, 2);
    Cell cell(ctx.config());
    // Unlike connect, no result is required here: whatever send_verification_email returns is
    // printed.
    print_json(run_on(cell, [&](Cell& c) { return c.send_verification_email(ctx.args[0], ctx.args[1]); }));
    return 0;
}

int verify_email(Context& ctx) {
    ctx.expect_args(3, 3);
    Cell cell(ctx.config());
    // The three arguments go to verify_email in order; an empty result becomes a NoResult.
    print_json(required(run_on(cell, [&](Cell& c) { return c.verify_email(ctx.args[0], ctx.args[1], ctx.args[2]); }),
                        "no business cell was created"));
    return 0;
}

int sub_cell(Context& ctx) {
    ctx.expect_args(2, 2);
    const std::string& action = ctx.args[0];
    // The action is checked before a cell is built, so a wrong action does no work.
    if (action != "add" && action != "delete") throw UsageError("sub-cell takes add or delete, not " + action);
    Cell cell(ctx.config());
    if (action == "add") {
        // The result unpacks into two members, printed under mnemonic and cell_id in that order.
        auto [mnemonic, cell_id] =
            required(run_on(cell, [&](Cell& c) { return c.add_sub_cell(ctx.args[1]); }), "no sub cell was created");
        Json out = Json::object();
        out["mnemonic"] = std::move(mnemonic);
        out["cell_id"] = std::move(cell_id);
        print_json(out);
    } else {
        // delete_sub_cell's result is discarded; null is printed once it returns.
        run_on(cell, [&](Cell& c) { return c.delete_sub_cell(ctx.args[1]); });
        print_json(nullptr);
    }
    return 0;
}

int verify_ownership(Context& ctx) {
    ctx.expect_args(1, 1);
    Cell cell(ctx.config());
    print_json(run_on(cell, [&](Cell& c) { return c.verify_ownership(ctx.args[0]); }));
    return 0;
}

int approve_business(Context& ctx) {
    // Four or five arguments; a fifth, when present, is passed as the tax number, and otherwise
    // nullopt is passed.
    ctx.expect_args(4, 5);
    std::optional<std::string> tax_number;
    if (ctx.args.size() == 5) tax_number = ctx.args[4];
    Cell cell(ctx.config());
    print_json(run_on(cell, [&](Cell& c) {
        return c.approve_business(ctx.args[0], ctx.args[1], ctx.args[2], ctx.args[3], tax_number);
    }));
    return 0;
}

int disconnect(Context& ctx) {
    ctx.expect_args(0, 0);
    Cell cell(ctx.config());
    // The call's result is dropped; a JSON null on output marks that it returned without throwing.
    run_on(cell, [](Cell& c) { return c.disconnect_cell(); });
    print_json(nullptr);
    return 0;
}

int delete_cell(Context& ctx) {
    ctx.expect_args(0, 0);
    Cell cell(ctx.config());
    // Same pattern as disconnect: the result is dropped and null is printed.
    run_on(cell, [](Cell& c) { return c.delete_cell(); });
    print_json(nullptr);
    return 0;
}

}  // namespace

void add_onboarding_commands(CommandTable& table) {
    table["connect"] = connect;
    table["create-community"] = create_community;
    table["send-verification"] = send_verification;
    table["verify-email"] = verify_email;
    table["sub-cell"] = sub_cell;
    table["verify-ownership"] = verify_ownership;
    table["approve-business"] = approve_business;
    table["disconnect"] = disconnect;
    table["delete"] = delete_cell;
}

}  // namespace veltrane::cli
