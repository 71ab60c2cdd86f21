#pragma once
// The two pages that show a cell, each rendered by one function wherever it is opened from
// (page_opener.hpp): the transaction page and the settings page; and the network's lists and
// business status of a cell, which the pages and the console ask for.

#include "app/bridge/page_renderer.hpp"
#include "app/bridge/page_variables.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace brisklore {

// The network's lists of a cell.
struct CellLists {
    Json cells;
    Json agents;  // null unless asked for
};

// On the loop: the cell list and, with `with_agents`, the agent list at the same time. Ends
// when both have come, or with the first failure; the other fetch then runs on to its end
// with nobody waiting for it. A fetch that fails throws, with the library's error text, where
// the library itself answers an empty list.
boost::asio::awaitable<CellLists> cell_lists(std::shared_ptr<veltrane::Cell> cell, bool with_agents);

// The transaction page of a cell, shown without waiting for the network: its identity, and
// what the page is still to ask for once shown (`pending`: "cells", and "status" for a business
// cell), through console_list_cells and console_cell_status.
std::string render_tx_page(const CellIdentity& identity, const PageRenderer& renderer);

// On the loop: the business status of a cell, the one fetch of it wherever a page shows it. For
// a business cell the DNS, then the legal status; any other type leaves both null. A check that
// fails leaves what it had not fetched null and logs `status_failure` (when not null) as the
// head of an ERROR line.
boost::asio::awaitable<BusinessStatus> business_status_on_loop(std::shared_ptr<veltrane::Cell> cell,
                                                              std::string cell_type, const char* status_failure);

// On the loop: the settings page of `cell`, rendered with its identity, its business status and
// its own record of the network's cell list (an empty object when the list or the record is
// missing): the page shows whatever of them cannot be had as missing.
boost::asio::awaitable<std::string> render_settings_page(std::shared_ptr<veltrane::Cell> cell,
                                                         const PageRenderer& renderer);

}  // namespace brisklore
