#pragma once
// The one way a page is opened, wherever from: what the page needs is fetched, the page is
// rendered with it and loaded into the window, and the live listener starts when the opening
// opens a cell.

#include "app/runtime/app_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace brisklore {

class PageRenderer;

enum class Page { splash, home, unlock, tx, settings };

// What an opening does with the live listener: `keep` leaves it as it is (moving between the
// pages of a cell); `start` starts it unless it runs, for a cell just opened (at start-up, by an
// unlock), whose pushes the transaction page shows from then on.
enum class Listener { keep, start };

// The pages that show no cell (splash, home, unlock), rendered at once on any thread; throws
// std::logic_error for the others.
std::string render_fixed_page(Page page, const PageRenderer& renderer);

// On the loop: `page` rendered with what it shows. A page that shows a cell shows `cell`, or
// when none is given the shared cell (see shared_cell_on_loop). The transaction page comes
// without waiting for the network: it asks for the lists and the status itself once shown.
// The settings page comes with the business status and the network's record of the cell,
// each missing when it cannot be had. Throws what reading the cell or rendering throws.
boost::asio::awaitable<std::string> render_page(Page page, AppContext& context,
                                                std::shared_ptr<veltrane::Cell> cell = nullptr);

// The listener as `listener` says. Any thread.
void apply_listener(Listener listener, AppContext& context);

// A page that render_page rendered: the listener as `listener` says, then the page into the
// window; throws std::runtime_error "no window" without one (and then starts nothing). Any
// thread. open_page's second half, for a caller that shows the page in a step of its own (an
// unlock, within the automatic lock's step).
void show_page(std::string html, AppContext& context, Listener listener = Listener::keep);

// On the loop: render_page, then show_page.
boost::asio::awaitable<void> open_page(Page page, AppContext& context, Listener listener = Listener::keep);

// On the loop: the shared cell, made from the context's client configuration when the slot is
// empty, whose files are then read off the loop.
boost::asio::awaitable<std::shared_ptr<veltrane::Cell>> shared_cell_on_loop(AppContext& context);

}  // namespace brisklore
