#pragma once
// The page bridge's operations: every operation that the pages' script may call, by name, with
// positional JSON arguments. Each is a coroutine that runs on the background loop through the
// dispatcher (dispatcher.hpp), which answers the page with the answer envelope: the value an
// operation returns, or the failure it throws (OperationFailed with its kind and, where the
// operation has an answer of its own for the case, that answer as the failure's value).
// Blocking work (the vault, files) goes to the blocking pool; nothing waits for the loop.
//
// The operations of each area live in a file of their own (api_window.cpp, api_onboarding.cpp,
// api_settings.cpp, api_console.cpp, api_sync.cpp), each with the registration of its names.
// An operation takes its arguments by value: a coroutine must own what it reads after its
// first suspension.

#include "app/bridge/auto_lock.hpp"
#include "app/bridge/bridge_values.hpp"
#include "app/bridge/dispatcher.hpp"
#include "app/runtime/app_context.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brisklore {

using veltrane::Json;

class Api {
public:
    explicit Api(AppContext& context, std::string target_template = {});
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    AppContext& context() const { return _context; }

    // The page shown after the splash, rendered; empty when there is none. The start-up may set
    // it while the splash shows, before it lets the page's first call run.
    std::string target_template;
    // When the native splash first showed, before the window was made; the splash stays for the
    // splash delay from then (from the page's report without one).
    std::optional<std::chrono::steady_clock::time_point> splash_shown_at;
    // Locks a cell opened from the vault when the user is away (see auto_lock.hpp).
    AutoLock auto_lock;

    // Every operation by name, for the dispatcher. The operations capture this object. A call
    // that was under way when a cell was locked shows the unlock page again once it has ended,
    // so that no page it loaded stays over the lock.
    BridgeOperations operations();

    // Window, navigation and clipboard.
    asio::awaitable<Json> splash_loaded();
    asio::awaitable<Json> minimize_window();
    asio::awaitable<Json> maximize_window();
    asio::awaitable<Json> drag_window(Json dx, Json dy);
    asio::awaitable<Json> move_to_home();
    asio::awaitable<Json> move_to_tx();
    asio::awaitable<Json> move_to_settings();
    // A `secret` true (a recovery phrase) is taken off the clipboard again after a while.
    asio::awaitable<Json> copy_to_clipboard(Json text, Json secret = nullptr);
    // Start-up and shutdown.
    asio::awaitable<Json> close();

    // Onboarding and unlock.
    asio::awaitable<Json> connect_cell(Json mnemonic);
    // What is wrong with a phrase being typed, by the library's rules (phrase_check.hpp);
    // `typing` is the 1-based position of the word still being typed, null for none.
    asio::awaitable<Json> check_recovery_phrase(Json text, Json typing = nullptr);
    asio::awaitable<Json> set_vault_password(Json password);
    asio::awaitable<Json> unlock_vault(Json password);
    asio::awaitable<Json> reset_to_mnemonic();
    asio::awaitable<Json> create_community_cell();
    asio::awaitable<Json> send_verification_email(Json business_email, Json business_name);
    asio::awaitable<Json> verify_email_code(Json business_email, Json verification_code, Json business_name);

    // Cell settings.
    asio::awaitable<Json> get_cell_credentials();
    asio::awaitable<Json> load_test_html();
    asio::awaitable<Json> delete_cell();
    asio::awaitable<Json> disconnect_cell();
    asio::awaitable<Json> add_sub_cell(Json sub_cell_name);
    asio::awaitable<Json> delete_sub_cell(Json cell_id);
    asio::awaitable<Json> verify_ownership(Json challenge_value);
    asio::awaitable<Json> verify_legal_entity(Json legal_data);

    // Desktop preferences: {"notification_content", "auto_lock"} with the choices' names
    // (preferences.hpp); setting one by its key.
    asio::awaitable<Json> get_preferences();
    asio::awaitable<Json> set_preference(Json key, Json value);

    // Console. A target left out or null is the cell itself.
    asio::awaitable<Json> console_activate_tx(Json payload_json, Json target_cell_id = nullptr);
    asio::awaitable<Json> console_list_cells();
    asio::awaitable<Json> console_list_agents();
    // {dns_status, legal_status} of the shared cell, as the transaction page shows them.
    asio::awaitable<Json> console_cell_status();
    asio::awaitable<Json> console_stream(Json payload_json, Json target_cell_id = nullptr);
    asio::awaitable<Json> connect_to_agent(Json target_cell_id, Json app_id = nullptr);
    // A request of an agent's page that the user allowed: `kind` "transaction" or "stream", a
    // payload within the agent channel's limits, sent to the agent's own cell, which must be
    // named. {"reply": ...} for a transaction, {"sent": bool} for a stream.
    // Unlike the console's transaction, a reply's html goes to nobody's dashboard.
    asio::awaitable<Json> agent_page_request(Json kind, Json payload_json, Json target_cell_id);

    // Live feed. The pushes kept after number `after` (null: all), a bounded answer at a time;
    // one push with its whole texts. See kept_pushes.hpp.
    asio::awaitable<Json> console_sync_since(Json after);
    asio::awaitable<Json> console_sync_entry(Json seq);

private:
    AppContext& _context;
    // One splash transition at a time: size, place and page belong together.
    std::mutex _transitioning;

    // Never throws.
    asio::awaitable<void> _show_unlock_after_lock(std::uint64_t locked_before);
    void _register_window_operations(BridgeOperations& operations);
    void _register_onboarding_operations(BridgeOperations& operations);
    void _register_settings_operations(BridgeOperations& operations);
    void _register_console_operations(BridgeOperations& operations);
    void _register_sync_operations(BridgeOperations& operations);
};

}  // namespace brisklore
