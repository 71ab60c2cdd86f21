#pragma once
// The page bridge object: every operation that the pages' script may call, by name, with
// positional JSON arguments. Each call runs on a bridge thread of its own; network work is
// handed to the background loop, vault work stays on the bridge thread.
//
// The operations of each area live in a file of their own (api_window.cpp, api_onboarding.cpp,
// api_settings.cpp, api_console.cpp, api_sync.cpp), each with the registration of its names.

#include "app/bridge/auto_lock.hpp"
#include "app/bridge/bridge_values.hpp"
#include "app/webview/window.hpp"
#include "veltrane/json_text.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brisklore {

using veltrane::Json;

class Api {
public:
    explicit Api(std::shared_ptr<Window> window = nullptr, std::string target_template = {});
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Set right after the window is created, before any page can call.
    std::shared_ptr<Window> window;
    // The page shown after the splash, rendered; empty when there is none. The start-up may set
    // it while the splash shows, before it lets the page's first call run.
    std::string target_template;
    // When the native splash first showed, before the window was made; the splash stays for the
    // splash delay from then (from the page's report without one).
    std::optional<std::chrono::steady_clock::time_point> splash_shown_at;
    // Locks a cell opened from the vault when the user is away (see auto_lock.hpp).
    AutoLock auto_lock{[this] { return window; }};

    // Every operation by name, for the window. The functions capture this object. A call that
    // was under way when a cell was locked shows the unlock page again once it has ended, so
    // that no page it loaded stays over the lock.
    BridgeOperations operations();

    // Window, navigation and clipboard.
    Json splash_loaded();
    Json minimize_window();
    Json maximize_window();
    Json drag_window(const Json& dx, const Json& dy);
    Json move_to_home();
    Json move_to_tx();
    Json move_to_settings();
    // A `secret` true (a recovery phrase) is taken off the clipboard again after a while.
    Json copy_to_clipboard(const Json& text, const Json& secret = nullptr);
    // Start-up and shutdown.
    Json close();

    // Onboarding and unlock.
    Json connect_cell(const Json& mnemonic);
    // What is wrong with a phrase being typed, by the library's rules (phrase_check.hpp);
    // `typing` is the 1-based position of the word still being typed, null for none.
    Json check_recovery_phrase(const Json& text, const Json& typing = nullptr);
    Json set_vault_password(const Json& password);
    Json unlock_vault(const Json& password);
    Json reset_to_mnemonic();
    Json create_community_cell();
    Json send_verification_email(const Json& business_email, const Json& business_name);
    Json verify_email_code(const Json& business_email, const Json& verification_code, const Json& business_name);

    // Cell settings.
    Json get_cell_credentials();
    Json load_test_html();
    Json delete_cell();
    Json disconnect_cell();
    Json add_sub_cell(const Json& sub_cell_name);
    Json delete_sub_cell(const Json& cell_id);
    Json verify_ownership(const Json& challenge_value);
    Json verify_legal_entity(const Json& legal_data);

    // Desktop preferences: {"success": true, "notification_content", "auto_lock"} with the
    // choices' names (preferences.hpp); setting one by its key answers {"success"} or
    // {"success": false, "error"}.
    Json get_preferences();
    Json set_preference(const Json& key, const Json& value);

    // Console. A target left out or null is the cell itself.
    Json console_activate_tx(const Json& payload_json, const Json& target_cell_id = nullptr);
    Json console_list_cells();
    Json console_list_agents();
    // {dns_status, legal_status} of the shared cell, as the transaction page shows them.
    Json console_cell_status();
    Json console_stream(const Json& payload_json, const Json& target_cell_id = nullptr);
    Json connect_to_agent(const Json& target_cell_id, const Json& app_id = nullptr);
    // A request of an agent's page that the user allowed: `kind` "transaction" or "stream", a
    // payload within the agent channel's limits, sent to the agent's own cell, which must be
    // named. {"reply": ...} for a transaction, {"sent": bool} for a stream; {"error"} otherwise.
    // Unlike the console's transaction, a reply's html goes to nobody's dashboard.
    Json agent_page_request(const Json& kind, const Json& payload_json, const Json& target_cell_id);

    // Live feed. The pushes kept after number `after` (null: all), a bounded answer at a time;
    // one push with its whole texts. See kept_pushes.hpp.
    Json console_sync_since(const Json& after);
    Json console_sync_entry(const Json& seq);

private:
    void _show_unlock_after_lock(std::uint64_t locked_before) noexcept;
    void _register_window_operations(BridgeOperations& operations);
    void _register_onboarding_operations(BridgeOperations& operations);
    void _register_settings_operations(BridgeOperations& operations);
    void _register_console_operations(BridgeOperations& operations);
    void _register_sync_operations(BridgeOperations& operations);
};

}  // namespace brisklore
