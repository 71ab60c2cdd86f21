#include "app/bridge/cell_pages.hpp"

#include "app/app_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace brisklore {
namespace asio = boost::asio;
namespace {

// The variables that every page showing a cell has, in the order the pages receive them.
Json identity_variables(const CellIdentity& identity) {
    Json variables = Json::object();
    variables["host"] = identity.host;
    variables["operator"] = identity.operator_;
    variables["cell_type"] = identity.cell_type;
    return variables;
}

void add_status(Json& variables, const BusinessStatus& status) {
    variables["dns_status"] = status.dns;
    variables["legal_status"] = status.legal;
}

// A list fetch that failed, as the library reported it.
void throw_if_failed(const std::optional<std::string>& failure) {
    if (failure) throw std::runtime_error(*failure);
}

}  // namespace

asio::awaitable<CellLists> cell_lists(std::shared_ptr<veltrane::Cell> cell, bool with_agents) {
    if (!with_agents) {
        // Awaited apart from the aggregate it goes into: a failure inside a braced
        // initialiser of a coroutine is not unwound soundly by every compiler.
        std::optional<std::string> failure;
        Json cells = co_await cell->list_cells(true, &failure);
        throw_if_failed(failure);
        co_return CellLists{std::move(cells), nullptr};
    }
    struct Fetches {
        explicit Fetches(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
        asio::steady_timer wake;  // cancelled whenever a fetch ends
        std::optional<Json> agents;
        std::optional<Json> cells;
        std::optional<std::string> agents_failure;  // as the library reports them
        std::optional<std::string> cells_failure;
        std::exception_ptr failure;
    };
    const auto executor = co_await asio::this_coro::executor;
    const auto fetches = std::make_shared<Fetches>(executor);
    // The handlers hold the cell, so that it outlives a fetch that nobody waits for.
    const auto settle = [fetches, cell](std::optional<Json> Fetches::*slot,
                                        std::optional<std::string> Fetches::*reported) {
        return [fetches, cell, slot, reported](std::exception_ptr failure, Json list) {
            if (!failure && (*fetches).*reported) {
                failure = std::make_exception_ptr(std::runtime_error(*((*fetches).*reported)));
            }
            if (failure) {
                if (!fetches->failure) fetches->failure = failure;
            } else {
                (*fetches).*slot = std::move(list);
            }
            fetches->wake.cancel();
        };
    };
    asio::co_spawn(executor, cell->list_agents(&fetches->agents_failure),
                   settle(&Fetches::agents, &Fetches::agents_failure));
    asio::co_spawn(executor, cell->list_cells(true, &fetches->cells_failure),
                   settle(&Fetches::cells, &Fetches::cells_failure));

    while (!fetches->failure && !(fetches->agents && fetches->cells)) {
        co_await fetches->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    if (fetches->failure) std::rethrow_exception(fetches->failure);
    co_return CellLists{std::move(*fetches->cells), std::move(*fetches->agents)};
}

std::string render_tx_page(const CellIdentity& identity, const PageRenderer& renderer) {
    Json variables = identity_variables(identity);
    variables["cells"] = nullptr;
    add_status(variables, BusinessStatus{});
    Json pending = Json::array({"cells"});
    if (identity.cell_type == "business") pending.push_back("status");
    variables["pending"] = std::move(pending);
    return renderer.render("tx.html", variables);
}

asio::awaitable<BusinessStatus> business_status_on_loop(std::shared_ptr<veltrane::Cell> cell, std::string cell_type,
                                                       const char* status_failure) {
    BusinessStatus status;
    if (cell_type != "business") co_return status;
    try {
        // Each awaited apart from where it is stored, as in cell_lists.
        std::string dns = co_await cell->check_dns_status();
        status.dns = std::move(dns);
        std::string legal = co_await cell->check_legal_status();
        status.legal = std::move(legal);
    } catch (const std::exception& e) {
        if (status_failure) app_log().error("{}: {}", status_failure, e.what());
    }
    co_return status;
}

asio::awaitable<std::string> render_settings_page(std::shared_ptr<veltrane::Cell> cell, const PageRenderer& renderer) {
    const CellIdentity identity = cell_identity(*cell);
    Json variables = identity_variables(identity);
    const BusinessStatus status = co_await business_status_on_loop(cell, identity.cell_type, nullptr);
    add_status(variables, status);
    Json cell_info = Json::object();
    try {
        const CellLists lists = co_await cell_lists(cell, false);
        if (lists.cells.is_array()) {
            for (const Json& record : lists.cells) {
                if (record.is_object() && record.contains("cell_id") && record["cell_id"] == identity.host) {
                    cell_info = record;
                    break;
                }
            }
        }
    } catch (const std::exception&) {  // the page shows no record
    }
    // Whether there is a phrase only: the page asks for the words when the user does.
    variables["has_mnemonic"] = !identity.mnemonic.empty();
    variables["dns_challenge"] = dns_challenge(cell_info);
    variables["cell_info"] = cell_info;
    co_return renderer.render("settings.html", variables);
}

}  // namespace brisklore
