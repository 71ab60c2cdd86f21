/*
 * Renders each page and loads it into the window. The pages without a cell (splash, home, unlock)
 * come straight from the renderer, while the transaction and settings pages need a cell, taken
 * from the caller or from the shared slot. open_page chains render_page and show_page. show_page
 * checks the window, then applies the listener, then loads the HTML, so a missing window throws
 * before any listener starts.
 */
#include "app/bridge/page_opener.hpp"

#include "app/bridge/bridge_values.hpp"
#include "app/bridge/cell_pages.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/runtime/sync_listener.hpp"
#include "veltrane/blocking_work.hpp"

#include <stdexcept>
#include <utility>

namespace brisklore {

asio::awaitable<std::shared_ptr<veltrane::Cell>> shared_cell_on_loop(AppContext& context) {
    // The slot is read first, so an existing cell costs no blocking work; only an empty slot sends
    // cell_or_default to the blocking pool, where the cell's files are read off the loop.
    if (std::shared_ptr<veltrane::Cell> cell = context.cell()) co_return cell;
    auto build = [&context] { return context.cell_or_default(); };
    co_return co_await veltrane::run_blocking(std::move(build));
}

std::string render_fixed_page(Page page, const PageRenderer& renderer) {
    switch (page) {
        case Page::splash: return renderer.render("splash.html");
        case Page::home: return renderer.render("home.html");
        case Page::unlock: return renderer.render("unlock.html");
        case Page::tx:
        // Pages that show a cell fall through to the throw, so they must go through render_page,
        // which can fetch the cell.
        case Page::settings: break;
    }
    throw std::logic_error("this page shows a cell");
}

asio::awaitable<std::string> render_page(Page page, AppContext& context, std::shared_ptr<veltrane::Cell> cell) {
    const PageRenderer& renderer = context.renderer();
    switch (page) {
        case Page::splash:
        case Page::home:
        case Page::unlock:
            co_return render_fixed_page(page, renderer);
        case Page::tx:
            // A cell given by the caller, such as one just unlocked, is used as it is and the
            // shared slot is not touched.
            if (!cell) cell = co_await shared_cell_on_loop(context);
            co_return render_tx_page(cell_identity(*cell), renderer);
        case Page::settings:
            if (!cell) cell = co_await shared_cell_on_loop(context);
            co_return co_await render_settings_page(std::move(cell), renderer);
    }
    // Reached only for a Page value outside the enum's five named ones.
    throw std::logic_error("no such page");
}

void apply_listener(Listener listener, AppContext& context) {
    // One consumer follows the shared cell; a second opening in the same run reuses it.
    if (listener == Listener::start && !context.listener_running()) start_sync_listener(context);
}

void show_page(std::string html, AppContext& context, Listener listener) {
    const std::shared_ptr<Window> window = require_window(context.window());
    apply_listener(listener, context);
    window->load_html(std::move(html));
}

asio::awaitable<void> open_page(Page page, AppContext& context, Listener listener) {
    std::string html = co_await render_page(page, context);
    show_page(std::move(html), context, listener);
}

}  // namespace brisklore
