// Commands of the tool: transactions, transmitter answers, streams and live sync.

#include "tools/cli.hpp"
#include "veltrane/cell/cell_session.hpp"
#include "veltrane/cell/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <exception>
#include <functional>
#include <optional>

namespace veltrane::cli {
namespace {

namespace asio = boost::asio;

// The optional first argument names a target; with none, the operation gets nullopt.
std::optional<std::string> optional_target(const Context& ctx) {
    if (ctx.args.empty()) return std::nullopt;
    return ctx.args[0];
}

int tx(Context& ctx) {
    ctx.expect_args(0, 1);
    Json data = read_json_object_stdin();
    Cell cell(ctx.config());
    // The JSON object is read before the cell is built, so malformed input fails before any
    // operation runs.
    print_json(run(with_cell(cell, [&](Cell& c) { return c.activate_tx(std::move(data), optional_target(ctx)); })));
    return 0;
}

int reply(Context& ctx) {
    ctx.expect_args(2, 2);
    // The second argument is a file path whose content becomes the transmitter key; the first is
    // passed to tx_response as it stands.
    std::string transmitter_key = read_file(ctx.args[1]);
    Json data = read_json_object_stdin();
    Cell cell(ctx.config());
    run(with_cell(cell, [&](Cell& c) { return c.tx_response(ctx.args[0], std::move(data), std::move(transmitter_key)); }));
    // tx_response's result is not printed; a JSON null marks that the call returned without
    // throwing.
    print_json(nullptr);
    return 0;
}

int stream(Context& ctx) {
    ctx.expect_args(0, 1);
    Json data = read_json_object_stdin();
    Cell cell(ctx.config());
    print_json(run(with_cell(cell, [&](Cell& c) { return c.stream(std::move(data), optional_target(ctx)); })));
    return 0;
}

asio::awaitable<void> print_operations(Cell& cell) {
    SyncSequence operations = cell.sync();
    // The loop has no exit of its own: it ends only when next() throws, and that exception reaches
    // the completion handler in sync.
    for (;;) print_json(co_await operations.next());
}

// Pulls until SIGINT or SIGTERM, which cancel the pull: the sequence closes its connection
// and the command ends with 0. A second signal cuts the closing handshake short.
int sync(Context& ctx) {
    ctx.expect_args(0, 0);
    Cell cell(ctx.config());
    asio::io_context io;
    // Its slot is bound to the pull coroutine below, so emitting it cancels the pending next().
    asio::cancellation_signal stop;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    bool signalled = false;
    bool finished = false;
    // Re-arms the wait from inside its own handler, so every signal until the pull finishes emits
    // another terminal cancellation.
    std::function<void()> wait_for_signal = [&] {
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            // An error, such as the wait being cancelled by signals.cancel, or a finished pull
            // ends the chain so io.run can return.
            if (ec || finished) return;
            signalled = true;
            stop.emit(asio::cancellation_type::terminal);
            wait_for_signal();
        });
    };
    wait_for_signal();

    std::exception_ptr failure;
    // The completion handler records the outcome and cancels the signal wait; without that, the
    // outstanding async_wait would keep io.run from returning.
    asio::co_spawn(io, print_operations(cell), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                       finished = true;
                       failure = e;
                       signals.cancel();
                   }));
    io.run();
    // An exception after a signal is the expected end of a cancelled pull and gives 0; one without
    // a signal is rethrown.
    if (failure && !signalled) std::rethrow_exception(failure);
    return 0;
}

}  // namespace

void add_exchange_commands(CommandTable& table) {
    table["tx"] = tx;
    table["reply"] = reply;
    table["stream"] = stream;
    table["sync"] = sync;
}

}  // namespace veltrane::cli
