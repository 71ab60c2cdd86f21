/*
 * Pulls the operations the network pushes through the shared cell and hands each to the page as
 * script calls. start_sync_listener sets the shared flag and, from a detached thread, spawns
 * sync_loop on the running loop. sync_loop keeps reopening the cell's sync sequence while the flag
 * is set; stop_sync_listener clears it. Each operation is logged with its payload withheld and
 * pushed as a console call. An operation whose data carries a cell_message is then pushed a second
 * time as a cell-message call.
 */
#include "app/sync_listener.hpp"

#include "app/app_log.hpp"
#include "app/app_slots.hpp"
#include "app/async_loop.hpp"
#include "app/webview/page_callback.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/sync.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <stdexcept>
#include <thread>

namespace brisklore {
namespace {

using veltrane::Json;

// A member of a cell message that must be a text; "" when absent.
std::string text_member(const Json& message, const char* key) {
    // An absent key gives "", but a present non-text value throws invalid_argument, which leaves
    // cell_message_script.
    if (!message.contains(key)) return {};
    const Json& value = message[key];
    if (!value.is_string()) throw std::invalid_argument(std::string(key) + " of the cell message is not a text");
    return value.get<std::string>();
}

// A text is kept as it is, a float goes through float_text, and any other value becomes its JSON
// text, so the integer 42 becomes "42".
std::string timestamp_text(const Json& message) {
    if (!message.contains("timestamp")) return {};
    const Json& value = message["timestamp"];
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return veltrane::float_text(value.get<double>());
    return veltrane::to_json_text(value);  // integers in decimal; anything else as its JSON text
}

// How a value from the network stands in a log line: escaped and cut.
std::string log_text(const Json& value) {
    if (value.is_string()) return veltrane::log_value(value.get_ref<const std::string&>());
    // Serialising can throw, for instance on a nested string that is not valid UTF-8; the log line
    // then shows a placeholder instead.
    try {
        return veltrane::log_value(veltrane::to_json_text(value));
    } catch (const std::exception&) {
        return "<not valid UTF-8>";
    }
}

// An operation as it stands in the log: its decrypted payload is withheld.
std::string operation_log_text(const Json& operation) {
    // The payload is replaced in a copy, so the operation pushed to the page keeps its data.
    if (!operation.is_object() || !operation.contains("data")) return log_text(operation);
    Json shown = operation;
    shown["data"] = "<payload withheld>";
    return log_text(shown);
}

void handle_operation(const Json& operation) {
    app_log().info("Received message via sync: {}", operation_log_text(operation));
    // The console push happens for every operation, before the cell-message check. A failed push
    // is only logged, so the cell message is still tried.
    if (auto window = main_window()) {
        try {
            window->evaluate_script(console_sync_script(operation));
        } catch (const std::exception& e) {
            app_log().error("Failed to push sync to console: {}", e.what());
        }
    }

    Json data = Json::object();
    if (operation.is_object() && operation.contains("data")) data = operation["data"];
    // An operation without object data or without a cell_message ends after the console push. A
    // cell_message that is not an object throws, and sync_loop counts that as a failure and
    // pauses.
    if (!data.is_object() || !data.contains("cell_message")) return;
    const Json& message = data["cell_message"];
    if (!message.is_object()) throw std::runtime_error("cell_message is not an object");

    const auto member = [&](const char* key) { return message.contains(key) ? log_text(message[key]) : std::string(); };
    // Only a length is logged: the byte size of a text message, otherwise the length of the
    // value's escaped log text.
    const std::size_t withheld = message.contains("message") && message["message"].is_string()
                                     ? message["message"].get_ref<const std::string&>().size()
                                     : member("message").size();
    app_log().info("Received cell message from {} to {}: <{} characters withheld>", member("from_cell_id"),
                   member("to_cell_id"), withheld);
    if (auto window = main_window()) {
        try {
            window->evaluate_script(cell_message_script(message));
            app_log().info("Pushed cell message to frontend");
        } catch (const std::exception& e) {
            app_log().error("Failed to push cell message to frontend: {}", e.what());
        }
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

bool is_cancellation(const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
}

}  // namespace

std::string console_sync_script(const Json& operation) {
    return guarded_call("onConsoleSyncReceived", {script_text_literal(veltrane::to_json_text(operation))});
}

std::string cell_message_script(const Json& message) {
    // A missing id is passed as JSON null, and the id goes as raw JSON text, while the other
    // arguments go as script text literals.
    const Json id = message.contains("id") ? message["id"] : Json(nullptr);
    return guarded_call("onCellMessageReceived",
                        {script_text_literal(text_member(message, "from_cell_id")),
                         script_text_literal(text_member(message, "to_cell_id")),
                         script_text_literal(text_member(message, "message")),
                         script_text_literal(timestamp_text(message)), veltrane::to_json_text(id)});
}

asio::awaitable<void> sync_loop() {
    app_log().info("Sync listener started");
    try {
        while (sync_listener_running()) {
            // The cell outlives its sequence: declared first, dropped last.
            std::shared_ptr<veltrane::Cell> cell;
            std::optional<veltrane::SyncSequence> operations;
            bool failed = false;
            std::string error;
            try {
                cell = shared_cell();
                if (!cell) throw std::runtime_error("cell not initialized");
                operations.emplace(cell->sync());
                for (;;) {
                    Json operation = co_await operations->next();
                    // The flag is also checked after each pull, so an operation that arrives after
                    // a stop is dropped unhandled.
                    if (!sync_listener_running()) break;
                    if (veltrane::counts_as_empty(operation)) continue;
                    handle_operation(operation);
                }
            } catch (const boost::system::system_error& e) {
                // A cancellation is rethrown to the outer handler, which ends the loop; any other
                // error becomes a logged failure and a pause.
                if (is_cancellation(e)) throw;
                failed = true;
                error = e.what();
            } catch (const std::exception& e) {
                failed = true;
                error = e.what();
            }
            // The sequence is closed on both the stop path and the error path. Close errors other
            // than cancellation are swallowed.
            if (operations) {
                try {
                    co_await operations->close();
                } catch (const boost::system::system_error& e) {
                    if (is_cancellation(e)) throw;
                } catch (const std::exception&) {
                }
            }
            if (!failed) continue;  // the flag was cleared: the loop's test ends it
            app_log().error("Error in sync listener: {}", error);
            // After the pause the loop fetches the shared cell again and opens a fresh sequence.
            co_await pause(loop_timings().listener_pause);
        }
    } catch (const boost::system::system_error& e) {
        // Only a cancellation ends the coroutine quietly; any other system error propagates out of
        // it.
        if (!is_cancellation(e)) throw;
        app_log().info("Sync listener cancelled");
    }
}

void run_sync_in_loop() {
    detail::spawn_on_running_loop([] { return sync_loop(); });
}

void start_sync_listener() {
    // Without a cell, neither the flag nor the thread is set, so a later start must be called
    // again.
    if (!shared_cell()) {
        app_log().warn("Cannot start sync listener: cell not initialized");
        return;
    }
    set_sync_listener_running(true);
    std::thread(run_sync_in_loop).detach();
    app_log().info("Sync listener thread started");
}

void stop_sync_listener() {
    // This does not wait for the consumer, which may still be waiting in a pull when this returns.
    set_sync_listener_running(false);
    app_log().info("Sync listener stopped");
}

}  // namespace brisklore
