// The cell directory and the status queries of a client: the cell list with its cache, the
// key lookup for sealing, the agent and tool lists, and the cell's verification status.

#include "veltrane/cell/api_call.hpp"
#include "veltrane/cell/cache_manager.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/failure_result.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/transport/network_client.hpp"

#include <optional>
#include <stdexcept>

namespace veltrane {

namespace asio = boost::asio;

namespace {

// {"cell": AuthRecord}, with a record made now.
Json cell_body(const BaseClient& client) {
    Json body = Json::object();
    body["cell"] = client.to_dict().to_json();
    return body;
}

// The list under `member` of a reply; an empty reply or an absent member gives an empty
// list. Throws for a reply that is no object and for a member that is no list.
Json list_member(const Json& reply, const char* member) {
    if (counts_as_empty(reply)) return Json::array();
    if (!reply.is_object()) throw std::runtime_error("the reply is not a JSON object");
    const auto it = reply.find(member);
    if (it == reply.end() || it->is_null()) return Json::array();
    if (!it->is_array()) throw std::runtime_error(std::string("the reply's ") + member + " is not a list");
    return *it;
}

// The first non-empty public key listed for the cell.
std::optional<std::string> listed_key(const Json& cells, const std::string& cell_id) {
    if (!cells.is_array()) return std::nullopt;
    for (const auto& record : cells) {
        if (!record.is_object()) continue;
        const auto id = record.find("cell_id");
        if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>() != cell_id) continue;
        const auto key = record.find("public_key");
        if (key != record.end() && key->is_string() && !key->get_ref<const std::string&>().empty()) {
            return key->get<std::string>();
        }
    }
    return std::nullopt;
}

// The list under `member` of the endpoint's reply. Throws NetworkError when the request fails.
asio::awaitable<Json> fetch_list(BaseClient& client, std::string endpoint, const char* member) {
    const Json reply = co_await client._network_client->post_request(api_url(client.network, endpoint), cell_body(client));
    co_return list_member(reply, member);
}

// The list that fetch() gives, or the empty list when its request fails: that is logged as
// "Failed to fetch <what>: <error>" and its text put in `*failure` when given. Any other
// failure reaches the caller.
template <class Fetch>
asio::awaitable<Json> list_or_empty(Fetch fetch, const char* what, std::optional<std::string>* failure) {
    co_return co_await failure_as_result<NetworkError>(
        std::move(fetch),
        [what, failure](const NetworkError& e) {
            log().error("Failed to fetch {}: {}", what, e.what());
            if (failure) *failure = e.what();
        },
        let_through, Json::array());
}

// What a status query makes of its reply: "failed" for an empty reply, otherwise what `judge`
// makes of the reply object.
template <class Judge>
auto status_reading(Judge judge) {
    return [judge](const Json& reply) -> Json {
        if (counts_as_empty(reply)) return "failed";
        if (!reply.is_object()) throw std::runtime_error("the reply is not a JSON object");
        return judge(reply);
    };
}

// A status query's exchange; its failures are thrown.
template <class Judge>
asio::awaitable<Json> status_fetch(BaseClient& client, std::string endpoint, Judge judge) {
    co_return co_await exchange_api(*client._network_client, http::Method::post, api_url(client.network, endpoint),
                                    cell_body(client), status_reading(judge));
}

// A status query's failures handled as for every call of the kind: printed, and "failed".
template <class Work>
asio::awaitable<detail::work_result_t<Work>> status_or_failed(Work work) {
    return printing_failures(std::move(work), "Error validating cell: ", detail::work_result_t<Work>("failed"));
}

Json version_value(const Json& reply) {
    const auto it = reply.find("version");
    return (it != reply.end() && !counts_as_empty(*it)) ? *it : Json("False");
}

Json status_text(const Json& reply) {
    const auto it = reply.find("status");
    return (it != reply.end() && equals_true_text(*it)) ? "True" : "False";
}

}  // namespace

asio::awaitable<Json> BaseClient::list_cells(bool update, std::optional<std::string>* failure) {
    if (!update) {
        if (auto cached = co_await _cache_manager->get_cells()) co_return std::move(*cached);
    }
    co_return co_await list_or_empty([this] { return fetch_cells(); }, "cells", failure);
}

asio::awaitable<Json> BaseClient::fetch_cells() {
    Json cells = co_await fetch_list(*this, "list_cells", "Cells");
    co_await _cache_manager->update_cells(cells);
    co_return cells;
}

asio::awaitable<std::string> BaseClient::_get_target_cell_public_key(std::string cell_id) {
    if (auto key = listed_key(co_await list_cells(false), cell_id)) co_return std::move(*key);
    log().info("Cell {} not in cache, refreshing", log_value(cell_id));
    if (auto key = listed_key(co_await list_cells(true), cell_id)) co_return std::move(*key);
    throw CellNotFoundError("Cell not found: " + cell_id);
}

asio::awaitable<Json> BaseClient::list_agents(std::optional<std::string>* failure) {
    co_return co_await list_or_empty([this] { return fetch_agents(); }, "agents", failure);
}

asio::awaitable<Json> BaseClient::fetch_agents() { co_return co_await fetch_list(*this, "list_agents", "Agents"); }

asio::awaitable<Json> BaseClient::list_tools() {
    co_return co_await list_or_empty([this] { return fetch_list(*this, "list_tools", "Tools"); }, "tools", nullptr);
}

asio::awaitable<std::string> BaseClient::check_dns_status() {
    co_return co_await status_or_failed([this] { return fetch_dns_status(); });
}

asio::awaitable<std::string> BaseClient::fetch_dns_status() {
    const Json result = co_await status_fetch(*this, "check_dns_status", status_text);
    co_return result.get<std::string>();
}

asio::awaitable<std::string> BaseClient::check_legal_status() {
    co_return co_await status_or_failed([this] { return fetch_legal_status(); });
}

asio::awaitable<std::string> BaseClient::fetch_legal_status() {
    const Json result = co_await status_fetch(*this, "check_legal_status", status_text);
    co_return result.get<std::string>();
}

asio::awaitable<Json> BaseClient::check_client_version() {
    co_return co_await status_or_failed([this] { return status_fetch(*this, "check_client_version", version_value); });
}

}  // namespace veltrane
