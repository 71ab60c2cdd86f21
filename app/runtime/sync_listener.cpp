#include "app/runtime/sync_listener.hpp"

#include "app/app_log.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/kept_pushes.hpp"
#include "app/runtime/page_callbacks.hpp"
#include "app/webview/page_callback.hpp"
#include "veltrane/cancellation.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/utf8.hpp"
#include "veltrane/cell/sync.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace brisklore {
namespace {

using veltrane::is_cancellation;
using veltrane::Json;

// A member of a cell message that must be a text; "" when absent.
std::string text_member(const Json& message, const char* key) {
    if (!message.contains(key)) return {};
    const Json& value = message[key];
    if (!value.is_string()) throw std::invalid_argument(std::string(key) + " of the cell message is not a text");
    return value.get<std::string>();
}

// A text as the page receives it: unchanged, or refused when it is not valid UTF-8.
std::string page_text(std::string text) {
    if (veltrane::utf8::first_invalid(text) != std::string_view::npos) {
        throw std::invalid_argument("text for the page is not valid UTF-8");
    }
    return text;
}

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
    try {
        return veltrane::log_value(veltrane::to_json_text(value));
    } catch (const std::exception&) {
        return "<not valid UTF-8>";
    }
}

// An operation as it stands in the log: its decrypted payload is withheld.
std::string operation_log_text(const Json& operation) {
    if (!operation.is_object() || !operation.contains("data")) return log_text(operation);
    Json shown = operation;
    shown["data"] = "<payload withheld>";
    return log_text(shown);
}

// The page is told that pushes wait; it asks for them with console_sync_since.
void nudge_page(AppContext& context) {
    auto window = context.window();
    if (!window) return;
    try {
        window->evaluate_script(guarded_call(page_callbacks::sync_available, {}));
    } catch (const std::exception& e) {
        app_log().error("Failed to push sync to console: {}", e.what());
    }
}

// What a cell id may hold: letters, digits and "-._:@~" ("name::cell", a domain), within a bound.
bool plausible_cell_id(const std::string& text) {
    constexpr std::size_t longest = 255;
    if (text.empty() || text.size() > longest) return false;
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._:@~").find(ch) != std::string_view::npos;
    });
}

// The sender the network authenticated, which it names in the operation's `from` beside the
// sealed `data` (a sealed payload cannot prove who sealed it). Nothing when the operation has
// no such member, or one that is not a cell id (then with a WARNING).
std::optional<std::string> authenticated_sender(const Json& operation) {
    const auto from = operation.find("from");
    if (from == operation.end()) return std::nullopt;
    if (from->is_string() && plausible_cell_id(from->get_ref<const std::string&>())) return from->get<std::string>();
    app_log().warn("Ignored the sender the network named: not a cell id: {}", log_text(*from));
    return std::nullopt;
}

void handle_operation(AppContext& context, const Json& operation) {
    app_log().info("Received message via sync: {}", operation_log_text(operation));
    std::optional<std::string> console;
    try {
        console = veltrane::to_json_text(operation);
    } catch (const std::exception& e) {
        app_log().error("Failed to push sync to console: {}", e.what());
    }

    const auto keep = [&](std::optional<KeptCellMessage> cell_message) {
        if (!console && !cell_message) return;
        if (context.kept_pushes().keep(std::move(console), std::move(cell_message))) nudge_page(context);
    };

    Json data = Json::object();
    if (operation.is_object() && operation.contains("data")) data = operation["data"];
    if (!data.is_object() || !data.contains("cell_message")) {
        keep(std::nullopt);
        return;
    }
    const Json& message = data["cell_message"];
    if (!message.is_object()) {
        keep(std::nullopt);
        throw std::runtime_error("cell_message is not an object");
    }

    const auto member = [&](const char* key) { return message.contains(key) ? log_text(message[key]) : std::string(); };
    const std::size_t withheld = message.contains("message") && message["message"].is_string()
                                     ? message["message"].get_ref<const std::string&>().size()
                                     : member("message").size();
    app_log().info("Received cell message from {} to {}: <{} characters withheld>", member("from_cell_id"),
                   member("to_cell_id"), withheld);
    std::optional<KeptCellMessage> kept;
    try {
        kept = kept_cell_message(message, authenticated_sender(operation));
    } catch (const std::exception& e) {
        app_log().error("Failed to push cell message to frontend: {}", e.what());
    }
    if (kept && kept->sender && !kept->from_cell_id.empty() && kept->from_cell_id != *kept->sender) {
        app_log().warn("Cell message from {} claims to be from {}", *kept->sender, veltrane::log_value(kept->from_cell_id));
    }
    const bool has_message = kept.has_value();
    if (kept) context.cell_message_received(*kept);
    keep(std::move(kept));
    if (has_message && context.window()) app_log().info("Pushed cell message to frontend");
}

asio::awaitable<void> pause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

KeptCellMessage kept_cell_message(const Json& message, std::optional<std::string> sender) {
    KeptCellMessage kept;
    kept.from_cell_id = page_text(text_member(message, "from_cell_id"));
    kept.sender = std::move(sender);
    kept.to_cell_id = page_text(text_member(message, "to_cell_id"));
    kept.message = page_text(text_member(message, "message"));
    kept.timestamp = page_text(timestamp_text(message));
    kept.id = message.contains("id") ? message["id"] : Json(nullptr);
    veltrane::to_json_text(kept.id);  // throws for what the page could not receive
    return kept;
}

asio::awaitable<void> sync_loop(AppContext& context, std::shared_ptr<SyncConsumer> consumer) {
    app_log().info("Sync listener started");
    try {
        while (context.listener_running() && !consumer->ended) {
            // The cell outlives its sequence: declared first, dropped last.
            std::shared_ptr<veltrane::Cell> cell;
            std::optional<veltrane::SyncSequence> operations;
            bool failed = false;
            std::string error;
            try {
                cell = context.cell();
                if (!cell) throw std::runtime_error("cell not initialized");
                operations.emplace(cell->sync());
                for (;;) {
                    Json operation = co_await operations->next();
                    // Ended for a cell swap: what arrives now belongs to the cell that went.
                    if (consumer->ended || !context.listener_running()) break;
                    if (veltrane::counts_as_empty(operation)) continue;
                    handle_operation(context, operation);
                }
            } catch (const boost::system::system_error& e) {
                if (is_cancellation(e)) throw;
                failed = true;
                error = e.what();
            } catch (const std::exception& e) {
                failed = true;
                error = e.what();
            }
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
            co_await pause(context.timeouts().listener_pause);
        }
    } catch (const boost::system::system_error& e) {
        if (!is_cancellation(e)) throw;
        app_log().info("Sync listener cancelled");
    }
}

namespace {

// On the loop: starts a consumer unless one runs.
void start_consumer(AppContext& context, const asio::any_io_executor& executor) {
    auto consumer = std::make_shared<SyncConsumer>();
    if (!context.adopt_consumer(consumer)) return;
    asio::co_spawn(executor, sync_loop(context, consumer),
                   asio::bind_cancellation_slot(consumer->cancel.slot(), [consumer](std::exception_ptr error) {
                       consumer->ended = true;
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           app_log().error("Error in sync listener: {}", e.what());
                       }
                   }));
}

}  // namespace

void run_sync_in_loop(AppContext& context) {
    context.loop().spawn_if_running([&context]() -> asio::awaitable<void> {
        start_consumer(context, co_await asio::this_coro::executor);
    });
}

void start_sync_listener(AppContext& context) {
    if (!context.cell()) {
        app_log().warn("Cannot start sync listener: cell not initialized");
        return;
    }
    context.set_listener_running(true);
    run_sync_in_loop(context);
    app_log().info("Sync listener thread started");
}

void stop_sync_listener(AppContext& context) {
    context.set_listener_running(false);
    app_log().info("Sync listener stopped");
}

namespace {

// On the loop: the consumer of the cell that went ends (its sequence closes), the pushes kept
// for that cell go, and a consumer for the new cell starts at once when the listener is on.
asio::awaitable<void> follow_swap(AppContext& context, bool has_cell, std::shared_ptr<veltrane::Cell> old) {
    context.leave_cell_on_loop();
    if (has_cell && context.listener_running()) start_consumer(context, co_await asio::this_coro::executor);
    if (old) co_await old->close();
}

// The follow-up of a swap, handed to the loop without waiting for it.
void hand_swap_to_loop(AppContext& context, bool has_cell, std::shared_ptr<veltrane::Cell> old) {
    context.loop().hand(
        [&context, has_cell, old = std::move(old)]() -> asio::awaitable<void> {
            try {
                co_await follow_swap(context, has_cell, old);
            } catch (const std::exception& e) {
                app_log().error("Error closing the replaced cell: {}", e.what());
            }
        },
        context.timeouts().start_wait);
}

}  // namespace

void swap_shared_cell(AppContext& context, std::shared_ptr<veltrane::Cell> cell) {
    // The slot changes at once, for the operations that take the cell from now on.
    const bool has_cell = cell != nullptr;
    auto old = context.replace_cell(std::move(cell));
    if (!context.loop().runs_this_thread()) {
        context.run_on_loop<void>([&context, has_cell, old] { return follow_swap(context, has_cell, old); });
        return;
    }
    hand_swap_to_loop(context, has_cell, std::move(old));
}

void swap_shared_cell_soon(AppContext& context, std::shared_ptr<veltrane::Cell> cell) {
    const bool has_cell = cell != nullptr;
    auto old = context.replace_cell(std::move(cell));
    try {
        hand_swap_to_loop(context, has_cell, std::move(old));
    } catch (const std::exception& e) {
        app_log().error("Error closing the replaced cell: {}", e.what());
    }
}

asio::awaitable<void> swap_shared_cell_on_loop(AppContext& context, std::shared_ptr<veltrane::Cell> cell) {
    const bool has_cell = cell != nullptr;
    auto old = context.replace_cell(std::move(cell));
    co_await follow_swap(context, has_cell, std::move(old));
}

}  // namespace brisklore
