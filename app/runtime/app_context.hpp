#pragma once
// The application's context: the one object that holds what the parts of a run share (the
// shared cell, the window, the background loop, the page renderer, the vault options, the
// clipboard path and the secret last copied to it, the live listener and the pushes it keeps,
// the user's preferences, the time-outs, the client configuration of the cells it makes). The
// program's entry builds one and hands it to what needs it; nothing reaches for it otherwise, so
// that several may live in one process (each test builds its own). Every accessor is safe from
// any thread.

#include "app/runtime/async_loop.hpp"
#include "app/runtime/clipboard.hpp"
#include "app/runtime/kept_pushes.hpp"
#include "app/runtime/preferences.hpp"
#include "app/vault/credential_vault.hpp"
#include "app/webview/window.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/config.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace brisklore {

class PageRenderer;

// How long the application waits, each in one place. Only tests shorten them.
struct Timeouts {
    std::chrono::milliseconds start_wait{5000};           // for a new loop to publish itself
    std::chrono::milliseconds operation_timeout{100000};  // for one operation handed to the loop
    std::chrono::milliseconds cleanup_timeout{5000};      // for the cell's clean-up, and calls in flight, at the end
    std::chrono::milliseconds join_timeout{5000};         // for the loop thread to end
    std::chrono::milliseconds listener_pause{5000};       // after a failed pull
    std::chrono::milliseconds splash_delay{2000};         // from splash_loaded to the target page
    std::chrono::milliseconds agent_answer_limit{1000};   // for an agent's index page, the whole exchange
    std::chrono::milliseconds secret_clipboard_lifetime{30000};  // a recovery phrase on the clipboard
};

// One consumer of the live listener: cancelling it ends its pull and closes its connection.
struct SyncConsumer {
    boost::asio::cancellation_signal cancel;
    bool ended = false;  // cancelled or returned; loop thread only
};

class AppContext {
public:
    AppContext();
    // Stops the loop (closing the shared cell on it) if it still runs.
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    Timeouts timeouts() const;
    void set_timeouts(const Timeouts& timeouts);

    // The shared cell, or null. A cell read from here stays alive for as long as the caller
    // holds it, even when another thread replaces the slot meanwhile.
    std::shared_ptr<veltrane::Cell> cell() const;
    // Puts `cell` in the slot and returns what it held; the listener is not told (see
    // swap_shared_cell for the change that it follows).
    std::shared_ptr<veltrane::Cell> replace_cell(std::shared_ptr<veltrane::Cell> cell);
    // The shared cell; builds a cell of the client configuration when empty.
    std::shared_ptr<veltrane::Cell> cell_or_default();

    // The configuration of the cells the application makes: the one set, else a default one
    // made now (the home credentials folder as HOME names it now, the build's network).
    veltrane::ClientConfig client_config() const;
    void set_client_config(veltrane::ClientConfig config);

    // The main window, or null until the window exists.
    std::shared_ptr<Window> window() const;
    void set_window(std::shared_ptr<Window> window);

    // The page templates of the run; throws std::logic_error before they are set.
    const PageRenderer& renderer() const;
    void set_renderer(std::shared_ptr<const PageRenderer> renderer);

    // The options of the vaults that the application's operations make.
    CredentialVault::Options vault_options() const;
    void set_vault_options(CredentialVault::Options options);

    // The search path of the clipboard programs; the process's PATH when empty.
    std::optional<std::string> clipboard_path() const;
    void set_clipboard_path(std::optional<std::string> search_path);

    bool listener_running() const;
    void set_listener_running(bool running);

    KeptPushes& kept_pushes() { return _kept_pushes; }
    // The user's desktop choices, read from the user's config folder at the first question.
    PreferencesStore& preferences() { return _preferences; }

    // Who hears of each cell message the live listener receives (the desktop notifications);
    // none when empty. The listener calls it on the loop thread.
    // It is given the operator of the authenticated sender as the directory last listed it
    // (empty when unknown or when the network named no sender).
    using CellMessageObserver = std::function<void(const KeptCellMessage&, const std::string& sender_operator)>;
    void set_cell_message_observer(CellMessageObserver observer);
    void cell_message_received(const KeptCellMessage& message);
    // Remembers the operator of each cell of a CellSummary list, for the notifications' titles.
    void remember_operators(const Json& summaries);
    // Shared, so that a clearing under way on a worker thread may outlive the context.
    const std::shared_ptr<SecretClipboard>& secret_clipboard() const { return _secret_clipboard; }
    AsyncLoop& loop() { return _loop; }
    // Starts the loop unless it runs (see AsyncLoop::start).
    void start_loop();
    // Runs `operation` on the loop (starting it if needed) within the operation time-out and
    // returns its result, or rethrows its error unchanged; AsyncTimeout after the time-out (the
    // operation runs on). Never on the loop thread.
    template <class T>
    T run_on_loop(std::function<asio::awaitable<T>()> operation);

    // On the loop: the listener's consumer ends (its pull ends, its sequence closes) and the
    // pushes kept for the cell that went are forgotten. Follows every change of the cell.
    void leave_cell_on_loop();
    // On the loop: `consumer` becomes the listener's consumer; false when one runs already.
    bool adopt_consumer(const std::shared_ptr<SyncConsumer>& consumer);

    // Closes the shared cell on the loop (within the clean-up time-out), stops the loop and
    // joins its thread. Does nothing when no loop runs.
    void stop_loop();
    // On the loop: empties the slot, ends the listener's consumer and closes the cell that was
    // in it.
    asio::awaitable<void> close_cell_on_loop();

private:
    mutable std::mutex _mutex;
    Timeouts _timeouts;
    std::shared_ptr<veltrane::Cell> _cell;
    std::optional<veltrane::ClientConfig> _client_config;
    std::shared_ptr<Window> _window;
    std::shared_ptr<const PageRenderer> _renderer;
    CredentialVault::Options _vault_options;
    std::optional<std::string> _clipboard_path;
    bool _listener_running = false;
    std::weak_ptr<SyncConsumer> _consumer;  // loop thread only, under the lock for a loop that is ending
    KeptPushes _kept_pushes;
    PreferencesStore _preferences;
    CellMessageObserver _cell_message_observer;
    std::unordered_map<std::string, std::string> _operators;  // cell id -> operator, bounded
    const std::shared_ptr<SecretClipboard> _secret_clipboard = std::make_shared<SecretClipboard>();
    AsyncLoop _loop;  // last: it stops first, while everything its tasks use is still there

};

template <class T>
T AppContext::run_on_loop(std::function<asio::awaitable<T>()> operation) {
    const Timeouts limits = timeouts();
    return _loop.run<T>(std::move(operation), limits.operation_timeout, limits.start_wait);
}

}  // namespace brisklore
