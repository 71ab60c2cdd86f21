// The console's operations: transactions and streams to other cells, the network's cell and
// agent lists, the cell's business status, and an agent's index page. Each hands one task to
// the background loop; the task takes the shared cell and parses the page's payload there.

#include "app/app_log.hpp"
#include "app/bridge/agent_card.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/cell_pages.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/page_callbacks.hpp"
#include "app/webview/page_callback.hpp"
#include "veltrane/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace brisklore {
namespace {

using veltrane::Cell;
using veltrane::counts_as_empty;

// The page's payload text as the JSON object it must hold; the library refuses other values.
Json parse_payload(const Json& payload_json) {
    if (!payload_json.is_string()) throw std::invalid_argument("payload_json must be a JSON text");
    return veltrane::parse_json(payload_json.get_ref<const std::string&>());
}

// An agent page's payload: a JSON object within the channel's limits, read by the library's
// limited reader. The page checked it, and so did the view it came from; this is the check
// that holds should either be wrong.
Json agent_payload(const Json& payload_json) {
    const std::string& text = text_argument(payload_json, "payload_json");
    if (text.size() > agent_payload_max_bytes) {
        throw std::invalid_argument("the payload is larger than " + std::to_string(agent_payload_max_bytes) + " bytes");
    }
    Json data;
    try {
        data = veltrane::parse_json(text, agent_payload_max_depth);
    } catch (const veltrane::JsonDepthError& e) {
        if (e.limit() != agent_payload_max_depth) throw;  // past the reader's own ceiling: its text
        throw std::invalid_argument("the payload nests deeper than " + std::to_string(agent_payload_max_depth) + " levels");
    }
    if (!data.is_object()) throw std::invalid_argument("the payload must be a JSON object");
    return data;
}

// The target as log lines name it.
std::string target_text(const Json& target_cell_id) {
    return veltrane::log_value(target_cell_id.is_string() ? target_cell_id.get<std::string>()
                                                         : veltrane::to_json_text(target_cell_id));
}

asio::awaitable<Json> activate_tx_task(Json payload_json, Json target_cell_id) {
    const std::shared_ptr<Cell> cell = get_cell();
    Json data = parse_payload(payload_json);
    co_return co_await cell->activate_tx(std::move(data), target_argument(target_cell_id));
}

asio::awaitable<bool> stream_task(Json payload_json, Json target_cell_id) {
    const std::shared_ptr<Cell> cell = get_cell();
    Json data = parse_payload(payload_json);
    co_return co_await cell->stream(std::move(data), target_argument(target_cell_id));
}

asio::awaitable<Json> agent_request_task(bool stream, Json data, std::string target) {
    const std::shared_ptr<Cell> cell = get_cell();
    Json out = Json::object();
    if (stream) {
        out["sent"] = co_await cell->stream(std::move(data), std::move(target));
    } else {
        out["reply"] = co_await cell->activate_tx(std::move(data), std::move(target));
    }
    co_return out;
}

// The agent's answer to the index request, or null when none came within the limit. The
// transaction is cancelled where it stands when the limit expires; a failure counts only when
// it comes first.
asio::awaitable<Json> agent_index_task(Json target_cell_id, std::string type) {
    const std::shared_ptr<Cell> cell = get_cell();
    const auto executor = co_await asio::this_coro::executor;
    Json request = Json::object();
    request["type"] = std::move(type);
    asio::steady_timer limit(executor, app_timeouts().agent_answer_limit);
    auto exchange = asio::co_spawn(executor, cell->activate_tx(std::move(request), target_argument(target_cell_id)),
                                   asio::deferred);
    auto [order, failure, reply, limit_ec] =
        co_await asio::experimental::make_parallel_group(std::move(exchange), limit.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return Json();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(reply);
}

// A non-empty html member of a reply object goes to the page's dashboard as its JSON
// literal, while there is a window to show it.
void push_dashboard_html(const Json& reply) {
    if (!reply.is_object()) return;
    const auto html = reply.find("html");
    if (html == reply.end() || counts_as_empty(*html)) return;
    const std::shared_ptr<Window> window = main_window();
    if (!window) return;
    try {
        push_page_callback(*window, page_callbacks::dashboard_html, {veltrane::to_json_text(*html)});
    } catch (const std::exception& e) {
        app_log().error("Failed to push HTML to dashboard: {}", e.what());
    }
}

// The console's answer for a transaction that failed, logged.
Json activate_tx_failure(const std::exception& e) {
    app_log().error("Console activate_tx error: {}", e.what());
    // A reply may itself be an object with only `error`; the mark tells the page that the
    // transaction failed here rather than an agent answering so.
    Json out = error_reply(e.what());
    out["failed"] = true;
    return out;
}

// The page's console transaction, answered from the loop, so that no thread waits for it. The
// page has its answer within the operation time-out as a call through run_in_async_loop would;
// a transaction that outlives it runs on and its reply goes nowhere.
asio::awaitable<void> activate_tx_answering(Json payload_json, Json target_cell_id, BridgeAnswer answer) {
    auto settled = std::make_shared<bool>(false);
    const auto settle = [settled, answer](Json out) {
        if (!std::exchange(*settled, true)) answer(nullptr, std::move(out));
    };
    asio::steady_timer limit(co_await asio::this_coro::executor, app_timeouts().operation_timeout);
    limit.async_wait([settle](boost::system::error_code ec) {
        if (!ec) settle(activate_tx_failure(AsyncTimeout("Operation timed out")));
    });
    try {
        Json reply = co_await activate_tx_task(std::move(payload_json), std::move(target_cell_id));
        limit.cancel();
        if (*settled) co_return;
        push_dashboard_html(reply);
        settle(std::move(reply));
    } catch (const std::exception& e) {
        limit.cancel();
        if (!*settled) settle(activate_tx_failure(e));
    }
}

}  // namespace

Json Api::console_activate_tx(const Json& payload_json, const Json& target_cell_id) {
    // Called by the page: answered from the loop, with no bridge worker waiting for it.
    if (const BridgeAnswer later = answer_bridge_call_later()) {
        try {
            hand_to_async_loop([payload_json, target_cell_id, later] {
                return activate_tx_answering(payload_json, target_cell_id, later);
            });
        } catch (const std::exception& e) {
            later(nullptr, activate_tx_failure(e));
        }
        return nullptr;
    }
    Json reply;
    try {
        reply = run_in_async_loop<Json>([payload_json, target_cell_id] { return activate_tx_task(payload_json, target_cell_id); });
    } catch (const std::exception& e) {
        return activate_tx_failure(e);
    }
    push_dashboard_html(reply);
    return reply;
}

Json Api::console_list_cells() {
    try {
        // A list that could not be fetched is a failure here, not a network without cells.
        const CellLists lists = run_in_async_loop<CellLists>([] { return cell_lists(get_cell(), false); });
        Json summaries = cell_summaries(lists.cells, false);
        app_context().remember_operators(summaries);
        return summaries;
    } catch (const std::exception& e) {
        app_log().error("Console list_cells error: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::console_list_agents() {
    try {
        const CellLists lists = run_in_async_loop<CellLists>([] { return cell_lists(get_cell(), true); });
        return agent_cards(lists.agents, lists.cells);
    } catch (const std::exception& e) {
        app_log().error("console_list_agents error: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::console_cell_status() {
    try {
        const BusinessStatus status = run_in_async_loop<BusinessStatus>([] {
            const std::shared_ptr<Cell> cell = get_cell();
            return business_status_on_loop(cell, cell_identity(*cell).cell_type, "Failed to check DNS status");
        });
        return Json{{"dns_status", status.dns}, {"legal_status", status.legal}};
    } catch (const std::exception& e) {
        app_log().error("Failed to check DNS status: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::console_stream(const Json& payload_json, const Json& target_cell_id) {
    try {
        const bool sent = run_in_async_loop<bool>([payload_json, target_cell_id] { return stream_task(payload_json, target_cell_id); });
        Json out = Json::object();
        out["success"] = sent;
        return out;
    } catch (const std::exception& e) {
        app_log().error("Console stream error: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::connect_to_agent(const Json& target_cell_id, const Json& app_id) {
    Json out = Json::object();
    try {
        if (!app_id.is_null() && !app_id.is_string()) throw std::invalid_argument("app_id must be a text");
        std::string type = "get_index";
        if (app_id.is_string() && !app_id.get_ref<const std::string&>().empty()) type += "_" + app_id.get<std::string>();
        const Json reply =
            run_in_async_loop<Json>([target_cell_id, type] { return agent_index_task(target_cell_id, type); });
        app_log().info("Index response from {}: {}", target_text(target_cell_id), veltrane::log_value(veltrane::to_json_text(reply)));
        out["success"] = true;
        if (counts_as_empty(reply)) {
            out["online"] = false;
            return out;
        }
        if (!reply.is_object()) throw std::runtime_error("the agent's answer is not a JSON object");
        const auto html = reply.find("html");
        if (html == reply.end() || counts_as_empty(*html)) {
            out["online"] = false;
            return out;
        }
        out["online"] = true;
        out["html"] = *html;
        return out;
    } catch (const std::exception& e) {
        app_log().error("Failed to connect to agent {}: {}", target_text(target_cell_id), e.what());
        out = Json::object();
        out["success"] = false;
        out["online"] = false;
        out["error"] = e.what();
        return out;
    }
}

Json Api::agent_page_request(const Json& kind, const Json& payload_json, const Json& target_cell_id) {
    try {
        const std::string& which = text_argument(kind, "kind");
        if (which != "transaction" && which != "stream") throw std::invalid_argument("kind must be transaction or stream");
        // Never the cell itself: the agent's own cell, by its id.
        const std::string& target = text_argument(target_cell_id, "target_cell_id");
        if (target.empty()) throw std::invalid_argument("target_cell_id must name the agent's cell");
        Json data = agent_payload(payload_json);
        const bool stream = which == "stream";
        return run_in_async_loop<Json>([stream, data = std::move(data), target]() mutable {
            return agent_request_task(stream, std::move(data), target);
        });
    } catch (const std::exception& e) {
        app_log().error("Agent page request error: {}", e.what());
        return error_reply(e.what());
    }
}

void Api::_register_console_operations(BridgeOperations& operations) {
    operations.emplace("console_activate_tx", [this](const Json& args) {
        return console_activate_tx(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.emplace("console_list_cells", [this](const Json&) { return console_list_cells(); });
    operations.emplace("console_list_agents", [this](const Json&) { return console_list_agents(); });
    operations.emplace("console_cell_status", [this](const Json&) { return console_cell_status(); });
    operations.emplace("console_stream", [this](const Json& args) {
        return console_stream(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.emplace("connect_to_agent", [this](const Json& args) {
        return connect_to_agent(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.emplace("agent_page_request", [this](const Json& args) {
        return agent_page_request(bridge_argument(args, 0), bridge_argument(args, 1), bridge_argument(args, 2));
    });
}

}  // namespace brisklore
