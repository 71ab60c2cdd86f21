// veltrane-demo-agent: an agent built on the veltrane library, as an agent developer would
// build one. It gets a cell of its own (a community cell, made on first start), registers
// itself in the network's agent list, and answers the transactions that reach it by live
// sync with tx_response, sealed for the sender.
//
//     veltrane-demo-agent [--network HOST] [--data DIR] [--agent-id ID] [--name NAME]

#include "tools/demo_agent/agent.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/cell/sync.hpp"
#include "veltrane/config.hpp"
#include "veltrane/console_print.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/transport/network_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace asio = boost::asio;
using veltrane::Cell;
using veltrane::ClientConfig;
using veltrane::Json;

namespace {

struct Settings {
    std::string agent_id = "demo-agent";
    std::string name = "Demo agent";
    std::filesystem::path data;
};

// The agent's cell: the one in its credentials folder, or a new community cell.
asio::awaitable<void> ensure_cell(ClientConfig config, std::shared_ptr<spdlog::logger> log) {
    auto existing = std::make_unique<Cell>(config);
    const bool registered = !existing->host.empty();
    co_await existing->close();
    if (registered) co_return;
    Cell fresh(config);
    const auto mnemonic = co_await fresh.create_community_cell();
    std::optional<std::string> host;
    if (mnemonic) host = co_await fresh.connect_cell(*mnemonic);
    co_await fresh.close();
    if (!host) throw std::runtime_error("the network did not give the agent a cell");
    log->info("Agent cell {} created", *host);
}

// Adds the agent to the network's agent list, with the configuration pages read.
asio::awaitable<void> register_agent(Cell& cell, Settings settings) {
    const veltrane::AuthRecord auth = cell.to_dict();
    Json body{{"host", auth.host}, {"signed_message", auth.signed_message}, {"message", auth.message}};
    body["config"] = Json{{"agent_meta", {{"agent_id", settings.agent_id}, {"name", settings.name}, {"logo", ""}, {"version", "1.0"}}},
                          {"legals", {{"terms", "Demo only: no guarantees."}, {"privacy_policy", "Notes stay on the agent's machine."}}}};
    body["author"] = "veltrane developers";
    co_await cell._network_client->post_request("https://" + cell.network + "/api/register_agent", std::move(body));
}

asio::awaitable<void> serve(Cell& cell, Settings settings, std::shared_ptr<spdlog::logger> log) {
    co_await register_agent(cell, settings);
    log->info("Agent {} registered as cell {}", settings.agent_id, cell.host);
    veltrane::demo_agent::NoteStore notes(settings.data / "notes.json");
    veltrane::SyncSequence operations = cell.sync();
    for (;;) {
        Json operation = co_await operations.next();
        const std::string kind = operation.value("operation", "");
        const std::string from = operation.value("from", "");
        if (kind != "activate_tx") {
            log->info("Operation {} from {} ignored", kind, from);
            continue;
        }
        const std::string transmitter = operation.value("transmitter_id", "");
        const Json data = operation.contains("data") && operation["data"].is_object() ? operation["data"] : Json::object();
        const std::string sender_key = data.contains("public_key") && data["public_key"].is_string() ? data["public_key"].get<std::string>() : "";
        if (transmitter.empty() || sender_key.empty()) {
            log->warn("Transaction from {} without transmitter or key ignored", from);
            continue;
        }
        try {
            // The note store is keyed by sender: the sealed key must be the one the
            // directory lists for the cell the network names as sender.
            Json reply;
            const std::string listed = co_await cell._get_target_cell_public_key(from);
            if (listed != sender_key) {
                reply = Json{{"error", "the sender's key is not the one listed for " + from}};
            } else {
                reply = veltrane::demo_agent::answer(data, from, settings.name, cell.host, notes,
                                                     static_cast<std::int64_t>(std::time(nullptr)));
            }
            co_await cell.tx_response(transmitter, std::move(reply), sender_key);
            log->info("Answered {} from {}", data.value("type", std::string("?")), from);
        } catch (const std::exception& e) {
            log->error("Transaction from {} failed: {}", from, e.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::optional<std::string> network;
    std::optional<std::filesystem::path> data;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << "usage: veltrane-demo-agent [--network HOST] [--data DIR] [--agent-id ID] [--name NAME]\n";
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "veltrane-demo-agent: " << arg << " wants a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--network") network = value;
        else if (arg == "--data") data = value;
        else if (arg == "--agent-id") settings.agent_id = value;
        else if (arg == "--name") settings.name = value;
        else {
            std::cerr << "veltrane-demo-agent: unknown argument " << arg << "\n";
            return 2;
        }
    }
    auto log = veltrane::make_logger("veltrane-demo-agent");
    try {
        settings.data = data ? *data : veltrane::user_data_folder("veltrane-demo-agent");
        std::filesystem::create_directories(settings.data);
        std::filesystem::permissions(settings.data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        // The library keeps a cell's credentials in <home>/.veltrane; the agent's home for
        // that purpose is its data folder, so it never touches the user's own cell.
        ::setenv("HOME", settings.data.c_str(), 1);
        ClientConfig config;  // after HOME: its credentials folder is the agent's
        if (network) {
            config.network = *network;
            config.default_network = *network;
        }
        // The library's raw-reply prints are diagnostics: standard error.
        veltrane::set_print_sink([](std::string_view text) { std::cerr << text << '\n'; });

        asio::io_context io;
        asio::cancellation_signal stop;
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) stop.emit(asio::cancellation_type::terminal);
        });
        std::exception_ptr failure;
        bool finished = false;
        auto run = [&]() -> asio::awaitable<void> {
            co_await ensure_cell(config, log);
            Cell cell(config);
            std::exception_ptr inner;
            try {
                co_await serve(cell, settings, log);
            } catch (...) {
                inner = std::current_exception();
            }
            // A stop cancels the pull; closing the session must still run.
            co_await asio::this_coro::reset_cancellation_state();
            co_await cell.close();
            if (inner) std::rethrow_exception(inner);
        };
        asio::co_spawn(io, run, asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                           finished = true;
                           failure = e;
                           signals.cancel();
                       }));
        io.run();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const boost::system::system_error& e) {
                if (e.code() != asio::error::operation_aborted) throw;
            }
        }
    } catch (const std::exception& e) {
        log->error("{}", e.what());
        return 1;
    }
    log->info("Agent stopped");
    return 0;
}
