/*
 * Implements the context's accessors, each taking the one mutex and handing back a copy or a
 * shared handle, so a value read stays valid after the lock is released. A change of cell runs in
 * three steps: replace_cell empties or swaps the slot, leave_cell_on_loop cancels the listener's
 * consumer and forgets its kept pushes, and close_cell_on_loop closes the cell that went.
 * stop_loop gives that closing to the loop as its last task, and only when a cell is held. The
 * message observer is always called outside the lock.
 */
#include "app/runtime/app_context.hpp"

#include "app/app_log.hpp"

#include <stdexcept>

namespace brisklore {

AppContext::AppContext() = default;

AppContext::~AppContext() {
    // Harmless when the loop was never started or already stopped: the loop's stop returns when no
    // loop runs.
    stop_loop();
}

Timeouts AppContext::timeouts() const {
    std::lock_guard lock(_mutex);
    return _timeouts;
}

void AppContext::set_timeouts(const Timeouts& timeouts) {
    std::lock_guard lock(_mutex);
    _timeouts = timeouts;
}

std::shared_ptr<veltrane::Cell> AppContext::cell() const {
    std::lock_guard lock(_mutex);
    return _cell;
}

std::shared_ptr<veltrane::Cell> AppContext::replace_cell(std::shared_ptr<veltrane::Cell> cell) {
    std::lock_guard lock(_mutex);
    // The swap leaves the previous cell in the parameter, which is returned, so the caller chooses
    // when and where it is closed.
    _cell.swap(cell);
    return cell;
}

std::shared_ptr<veltrane::Cell> AppContext::cell_or_default() {
    std::lock_guard lock(_mutex);
    // Built under the lock, so two threads finding the slot empty at once share one cell.
    if (!_cell) _cell = std::make_shared<veltrane::Cell>(_client_config ? *_client_config : veltrane::ClientConfig{});
    return _cell;
}

veltrane::ClientConfig AppContext::client_config() const {
    std::lock_guard lock(_mutex);
    return _client_config ? *_client_config : veltrane::ClientConfig{};
}

void AppContext::set_client_config(veltrane::ClientConfig config) {
    std::lock_guard lock(_mutex);
    _client_config = std::move(config);
}

void AppContext::set_cell_message_observer(CellMessageObserver observer) {
    std::lock_guard lock(_mutex);
    _cell_message_observer = std::move(observer);
}

void AppContext::cell_message_received(const KeptCellMessage& message) {
    // Copied under the lock and called after it, so an observer that calls back into the context
    // does not deadlock on the non-recursive mutex.
    CellMessageObserver observer;
    std::string sender_operator;
    {
        std::lock_guard lock(_mutex);
        observer = _cell_message_observer;
        // Only a sender the network authenticated is named with its operator.
        if (message.sender) {
            if (const auto found = _operators.find(*message.sender); found != _operators.end()) {
                sender_operator = found->second;
            }
        }
    }
    if (observer) observer(message, sender_operator);
}

void AppContext::remember_operators(const Json& summaries) {
    // A directory larger than this is not kept whole; the newest list wins.
    constexpr std::size_t most_kept = 10000;
    if (!summaries.is_array()) return;
    std::lock_guard lock(_mutex);
    // With 9,990 kept and 20 arriving, the map is cleared first, so the newest list is kept whole;
    // a list longer than 10,000 is cut at 10,000 by the break below.
    if (_operators.size() + summaries.size() > most_kept) _operators.clear();
    for (const Json& summary : summaries) {
        if (_operators.size() >= most_kept) break;
        const auto id = summary.find("cell_id");
        const auto name = summary.find("operator");
        // Entries without a string cell_id and operator are skipped; a repeated id keeps the later
        // name.
        if (id == summary.end() || name == summary.end() || !id->is_string() || !name->is_string()) continue;
        _operators[id->get<std::string>()] = name->get<std::string>();
    }
}

std::shared_ptr<Window> AppContext::window() const {
    std::lock_guard lock(_mutex);
    return _window;
}

void AppContext::set_window(std::shared_ptr<Window> window) {
    std::lock_guard lock(_mutex);
    _window = std::move(window);
}

const PageRenderer& AppContext::renderer() const {
    std::lock_guard lock(_mutex);
    if (!_renderer) throw std::logic_error("the page templates are not loaded");
    return *_renderer;
}

void AppContext::set_renderer(std::shared_ptr<const PageRenderer> renderer) {
    std::lock_guard lock(_mutex);
    _renderer = std::move(renderer);
}

CredentialVault::Options AppContext::vault_options() const {
    std::lock_guard lock(_mutex);
    return _vault_options;
}

void AppContext::set_vault_options(CredentialVault::Options options) {
    std::lock_guard lock(_mutex);
    _vault_options = std::move(options);
}

std::optional<std::string> AppContext::clipboard_path() const {
    std::lock_guard lock(_mutex);
    return _clipboard_path;
}

void AppContext::set_clipboard_path(std::optional<std::string> search_path) {
    std::lock_guard lock(_mutex);
    _clipboard_path = std::move(search_path);
}

bool AppContext::listener_running() const {
    std::lock_guard lock(_mutex);
    return _listener_running;
}

void AppContext::set_listener_running(bool running) {
    std::lock_guard lock(_mutex);
    _listener_running = running;
}

void AppContext::leave_cell_on_loop() {
    std::shared_ptr<SyncConsumer> consumer;
    {
        std::lock_guard lock(_mutex);
        // The weak slot is taken and emptied under the lock, while the consumer's fields are
        // touched outside it, on the loop thread.
        consumer = _consumer.lock();
        _consumer.reset();
    }
    // A consumer already cancelled or returned is not signalled again, so a second call does
    // nothing.
    if (consumer && !consumer->ended) {
        consumer->ended = true;
        consumer->cancel.emit(asio::cancellation_type::terminal);
    }
    // Cleared even when no consumer was running.
    _kept_pushes.clear();
}

bool AppContext::adopt_consumer(const std::shared_ptr<SyncConsumer>& consumer) {
    std::lock_guard lock(_mutex);
    // An expired consumer, or one marked ended, leaves room for the new one.
    if (auto running = _consumer.lock(); running && !running->ended) return false;
    _consumer = consumer;
    return true;
}

asio::awaitable<void> AppContext::close_cell_on_loop() {
    // Emptied first, so other threads stop getting the closing cell from cell().
    auto cell = replace_cell(nullptr);
    leave_cell_on_loop();
    if (!cell) co_return;
    try {
        co_await cell->close();
        app_log().info("Cell resources cleaned up");
    } catch (const std::exception& e) {
        app_log().error("Error cleaning up cell: {}", e.what());
    }
}

void AppContext::start_loop() {
    _loop.start(timeouts().start_wait);
}

void AppContext::stop_loop() {
    const Timeouts limits = timeouts();
    AsyncLoop::Task last;
    // Captures this; the loop runs it and waits for it within cleanup_timeout before stopping.
    if (cell()) last = [this] { return close_cell_on_loop(); };
    _loop.stop(std::move(last), limits.cleanup_timeout, limits.join_timeout);
}

}  // namespace brisklore
