// The console's operations: transactions and streams to other cells, the network's cell and
// agent lists, the cell's business status, and an agent's index page. Each runs on the
// background loop; it takes the shared cell and parses the page's payload there.

#include "app/app_log.hpp"
#include "app/bridge/agent_card.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/cell_pages.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/runtime/app_context.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace brisklore {
namespace {

using veltrane::Cell;
using veltrane::counts_as_empty;

// What the console met, for the page to word it: an error of no known kind is the network's,
// since every console operation is an exchange with it.
OperationFailed console_failure(const std::exception& failure, Json value = nullptr) {
    return OperationFailed(failure_kind_of(failure, answer_kind::network), failure.what(), std::move(value));
}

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

// The agent's answer to the index request, or null when none came within `limit`. The
// transaction is cancelled where it stands when the limit expires; a failure counts only when
// it comes first.
asio::awaitable<Json> agent_index(std::shared_ptr<Cell> cell, std::optional<std::string> target, std::string type,
                                  std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    Json request = Json::object();
    request["type"] = std::move(type);
    asio::steady_timer timer(executor, limit);
    auto exchange = asio::co_spawn(executor, cell->activate_tx(std::move(request), std::move(target)), asio::deferred);
    auto [order, failure, reply, limit_ec] =
        co_await asio::experimental::make_parallel_group(std::move(exchange), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return Json();
    if (failure) std::rethrow_exception(failure);
    co_return std::move(reply);
}

}  // namespace

// The reply goes to the page unchanged, html included: the page shows a non-empty html in its
// dashboard as it takes the reply, so both come in one message.
asio::awaitable<Json> Api::console_activate_tx(Json payload_json, Json target_cell_id) {
    try {
        const std::shared_ptr<Cell> cell = _context.cell_or_default();
        Json data = parse_payload(payload_json);
        co_return co_await cell->activate_tx(std::move(data), target_argument(target_cell_id));
    } catch (const std::exception& e) {
        app_log().error("Console activate_tx error: {}", e.what());
        throw console_failure(e);
    }
}

asio::awaitable<Json> Api::console_list_cells() {
    try {
        // A list that could not be fetched is a failure here, not a network without cells.
        const CellLists lists = co_await cell_lists(_context.cell_or_default(), false);
        Json summaries = cell_summaries(lists.cells, false);
        _context.remember_operators(summaries);
        co_return summaries;
    } catch (const std::exception& e) {
        app_log().error("Console list_cells error: {}", e.what());
        throw console_failure(e);
    }
}

asio::awaitable<Json> Api::console_list_agents() {
    try {
        const CellLists lists = co_await cell_lists(_context.cell_or_default(), true);
        co_return agent_cards(lists.agents, lists.cells);
    } catch (const std::exception& e) {
        app_log().error("console_list_agents error: {}", e.what());
        throw console_failure(e);
    }
}

// The business status as the network gives it, or the failure that kept it: a check the
// network answered with nothing is a failure too, never a status of "failed".
asio::awaitable<Json> Api::console_cell_status() {
    try {
        const std::shared_ptr<Cell> cell = _context.cell_or_default();
        Json out = Json{{"dns_status", nullptr}, {"legal_status", nullptr}};
        if (cell_identity(*cell).cell_type == "business") {
            std::string dns = co_await cell->fetch_dns_status();
            if (dns == "failed") throw OperationFailed(answer_kind::network, "the network gave no DNS status");
            std::string legal = co_await cell->fetch_legal_status();
            if (legal == "failed") throw OperationFailed(answer_kind::network, "the network gave no legal status");
            out["dns_status"] = std::move(dns);
            out["legal_status"] = std::move(legal);
        }
        co_return out;
    } catch (const std::exception& e) {
        app_log().error("Failed to check DNS status: {}", e.what());
        throw console_failure(e);
    }
}

asio::awaitable<Json> Api::console_stream(Json payload_json, Json target_cell_id) {
    try {
        const std::shared_ptr<Cell> cell = _context.cell_or_default();
        Json data = parse_payload(payload_json);
        const bool sent = co_await cell->stream(std::move(data), target_argument(target_cell_id));
        Json out = Json::object();
        out["success"] = sent;
        co_return out;
    } catch (const std::exception& e) {
        app_log().error("Console stream error: {}", e.what());
        throw console_failure(e);
    }
}

asio::awaitable<Json> Api::connect_to_agent(Json target_cell_id, Json app_id) {
    try {
        if (!app_id.is_null() && !app_id.is_string()) throw std::invalid_argument("app_id must be a text");
        std::string type = "get_index";
        if (app_id.is_string() && !app_id.get_ref<const std::string&>().empty()) type += "_" + app_id.get<std::string>();
        const Json reply = co_await agent_index(_context.cell_or_default(), target_argument(target_cell_id),
                                                std::move(type), _context.timeouts().agent_answer_limit);
        app_log().info("Index response from {}: {}", target_text(target_cell_id), veltrane::log_value(veltrane::to_json_text(reply)));
        Json out = Json::object();
        out["success"] = true;
        if (counts_as_empty(reply)) {
            out["online"] = false;
            co_return out;
        }
        if (!reply.is_object()) throw std::runtime_error("the agent's answer is not a JSON object");
        const auto html = reply.find("html");
        if (html == reply.end() || counts_as_empty(*html)) {
            out["online"] = false;
            co_return out;
        }
        out["online"] = true;
        out["html"] = *html;
        co_return out;
    } catch (const std::exception& e) {
        app_log().error("Failed to connect to agent {}: {}", target_text(target_cell_id), e.what());
        throw console_failure(e, Json{{"success", false}, {"online", false}, {"error", e.what()}});
    }
}

asio::awaitable<Json> Api::agent_page_request(Json kind, Json payload_json, Json target_cell_id) {
    try {
        const std::string& which = text_argument(kind, "kind");
        if (which != "transaction" && which != "stream") throw std::invalid_argument("kind must be transaction or stream");
        // Never the cell itself: the agent's own cell, by its id.
        const std::string& target = text_argument(target_cell_id, "target_cell_id");
        if (target.empty()) throw std::invalid_argument("target_cell_id must name the agent's cell");
        Json data = agent_payload(payload_json);
        const std::shared_ptr<Cell> cell = _context.cell_or_default();
        Json out = Json::object();
        if (which == "stream") {
            out["sent"] = co_await cell->stream(std::move(data), target);
        } else {
            out["reply"] = co_await cell->activate_tx(std::move(data), target);
        }
        co_return out;
    } catch (const std::exception& e) {
        app_log().error("Agent page request error: {}", e.what());
        throw console_failure(e);
    }
}

void Api::_register_console_operations(BridgeOperations& operations) {
    operations.add(
        "console_activate_tx",
        [this](const Json& args) { return console_activate_tx(bridge_argument(args, 0), bridge_argument(args, 1)); },
        std::nullopt, [] { app_log().error("Console activate_tx error: Operation timed out"); });
    operations.add("console_list_cells", [this](const Json&) { return console_list_cells(); });
    operations.add("console_list_agents", [this](const Json&) { return console_list_agents(); });
    operations.add("console_cell_status", [this](const Json&) { return console_cell_status(); });
    operations.add("console_stream", [this](const Json& args) {
        return console_stream(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.add("connect_to_agent", [this](const Json& args) {
        return connect_to_agent(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.add("agent_page_request", [this](const Json& args) {
        return agent_page_request(bridge_argument(args, 0), bridge_argument(args, 1), bridge_argument(args, 2));
    });
}

}  // namespace brisklore
