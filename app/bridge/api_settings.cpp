// The bridge operations of the settings page and of the client code in the pages: the stored
// credentials, the optional test page, deleting and disconnecting the cell, sub cells, and
// the DNS and legal verifications of a business, and the user's desktop preferences.

#include "app/app_log.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/bridge_values.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/preferences.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "veltrane/cell/cell.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace brisklore {
namespace {

// A stored .env value with the double quotes at both of its ends taken off, however many.
std::string unquoted(const std::map<std::string, std::string>& env, const char* key) {
    const auto it = env.find(key);
    if (it == env.end()) return {};
    const std::string& value = it->second;
    const auto first = value.find_first_not_of('"');
    if (first == std::string::npos) return {};
    return value.substr(first, value.find_last_not_of('"') - first + 1);
}

// A member of the page's legal data as the network takes it: a text as it is, a missing or
// null member as the empty text, any other value as its JSON text.
std::string legal_field(const Json& legal_data, const char* key) {
    const auto it = legal_data.find(key);
    if (it == legal_data.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return veltrane::to_json_text(*it);
}

}  // namespace

Json Api::get_cell_credentials() {
    try {
        auto cell = get_cell();
        return Json{{"mnemonic", unquoted(cell->env, "MNEMONIC")},
                    {"host", unquoted(cell->env, "HOST")},
                    {"cell_type", unquoted(cell->env, "TYPE")},
                    {"operator", unquoted(cell->env, "OPERATOR")}};
    } catch (const std::exception& e) {
        app_log().error("Error getting cell credentials: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::load_test_html() {
    try {
        return Json{{"html", page_renderer().render("test_html_sdk.html")}};
    } catch (const std::exception& e) {
        app_log().error("Error loading test HTML: {}", e.what());
        return error_reply(e.what());
    }
}

// The library removes the plain files only when the network confirms; the vault files stay
// either way, so a refused or lost request never costs the user the only copy of the
// credentials. Only a confirmed deletion leaves the settings page; any failure is answered
// with its text for the page to show.
Json Api::delete_cell() {
    try {
        auto cell = get_cell();
        const bool deleted =
            run_in_async_loop<bool>([cell]() -> asio::awaitable<bool> { co_return co_await cell->delete_cell(); });
        if (!deleted) throw std::runtime_error("the network did not confirm the deletion");
        require_window(window)->load_html(page_renderer().render("home.html"));
        return nullptr;
    } catch (const std::exception& e) {
        app_log().error("Error deleting cell: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::disconnect_cell() {
    try {
        auto cell = get_cell();
        run_in_async_loop<void>([cell]() -> asio::awaitable<void> { co_await cell->disconnect_cell(); });
        CredentialVault(app_context().vault_options()).remove_vault_files();
        // The slot empties at once; the listener leaves the cell, whose session is closed on
        // the loop before it goes.
        cell.reset();
        try {
            swap_shared_cell(nullptr);
        } catch (const std::exception&) {
        }
        require_window(window)->load_html(page_renderer().render("home.html"));
        return nullptr;
    } catch (const std::exception& e) {
        app_log().error("Error disconnecting cell: {}", e.what());
        return error_reply(e.what());
    }
}

Json Api::add_sub_cell(const Json& sub_cell_name) {
    using SubCell = std::optional<std::pair<std::string, Json>>;
    try {
        auto cell = get_cell();
        const std::string name = text_argument(sub_cell_name, "sub_cell_name");
        SubCell created = run_in_async_loop<SubCell>([cell, name]() -> asio::awaitable<SubCell> {
            co_return co_await cell->add_sub_cell(name);
        });
        if (!created) throw std::runtime_error("No sub cell was created: the network gave no reply");
        // The mnemonic goes to the page only, for the user to pass on; our copy is wiped.
        const WipedText mnemonic(std::move(created->first));
        std::string shown;
        std::copy_if(mnemonic.text.begin(), mnemonic.text.end(), std::back_inserter(shown),
                     [](char c) { return c != '"'; });
        const WipedText shown_copy(std::move(shown));
        return Json{{"success", true}, {"mnemonic", shown_copy.text}, {"cell_id", created->second}};
    } catch (const std::exception& e) {
        app_log().error("Error adding sub cell: {}", e.what());
        return failure_reply(e.what());
    }
}

Json Api::delete_sub_cell(const Json& cell_id) {
    const std::string shown_id =
        cell_id.is_string() ? log_value(cell_id.get<std::string>()) : "<" + std::string(cell_id.type_name()) + ">";
    try {
        auto cell = get_cell();
        const std::string id = text_argument(cell_id, "cell_id");
        run_in_async_loop<void>([cell, id]() -> asio::awaitable<void> { co_await cell->delete_sub_cell(id); });
        // The library answers nothing about the outcome.
        app_log().info("Sub cell {} deletion result: null", shown_id);
        return success_reply();
    } catch (const std::exception& e) {
        app_log().error("Error deleting sub cell {}: {}", shown_id, e.what());
        return failure_reply(e.what());
    }
}

Json Api::verify_ownership(const Json& challenge_value) {
    try {
        auto cell = get_cell();
        const std::string challenge = text_argument(challenge_value, "challenge_value");
        const std::string result = run_in_async_loop<std::string>([cell, challenge]() -> asio::awaitable<std::string> {
            co_return co_await cell->verify_ownership(challenge);
        });
        if (result == "success") {
            move_to_settings();
            return nullptr;
        }
        app_log().warn("Cell validation failed - Result: {}", result);
        return status_reply("failed", "DNS validation failed. Please check your DNS records and try again.");
    } catch (const std::exception& e) {
        app_log().error("Error validating cell: {}", e.what());
        return status_reply("error", std::string("An error occurred: ") + e.what());
    }
}

Json Api::verify_legal_entity(const Json& legal_data) {
    try {
        auto cell = get_cell();
        if (!legal_data.is_object()) throw std::invalid_argument("legal_data must be an object");
        const std::string business_name = legal_field(legal_data, "company_name");
        const std::string registration_number = legal_field(legal_data, "registration_number");
        const std::string country = legal_field(legal_data, "country");
        const std::string address = legal_field(legal_data, "address");
        // Without a VAT id the library sends "no_tax".
        std::optional<std::string> tax_number;
        if (const auto it = legal_data.find("vat_id"); it != legal_data.end() && !it->is_null()) {
            tax_number = legal_field(legal_data, "vat_id");
        }
        const std::string result = run_in_async_loop<std::string>(
            [cell, business_name, registration_number, country, address, tax_number]() -> asio::awaitable<std::string> {
                co_return co_await cell->approve_business(business_name, registration_number, country, address,
                                                          tax_number);
            });
        if (result == "success") {
            move_to_settings();
            return Json{{"status", "success"}};
        }
        app_log().warn("Legal entity validation failed - Result: {}", result);
        return status_reply("failed", "Legal entity verification failed. Please check your information and try again.");
    } catch (const std::exception& e) {
        app_log().error("Error verifying legal entity: {}", e.what());
        return status_reply("error", std::string("An error occurred: ") + e.what());
    }
}

Json Api::get_preferences() {
    try {
        Json reply{{"success", true}};
        reply.update(preferences_json(app_preferences().get()));
        return reply;
    } catch (const std::exception& e) {
        app_log().error("Error reading preferences: {}", e.what());
        return failure_reply(e.what());
    }
}

Json Api::set_preference(const Json& key, const Json& value) {
    try {
        const std::string& name = text_argument(key, "key");
        const std::string& choice = text_argument(value, "value");
        Preferences preferences = app_preferences().get();
        if (name == "notification_content") {
            const auto content = notification_content_from_name(choice);
            if (!content) throw std::invalid_argument("unknown notification content: " + log_value(choice));
            preferences.notification_content = *content;
        } else if (name == "auto_lock") {
            const auto lock = auto_lock_from_name(choice);
            if (!lock) throw std::invalid_argument("unknown automatic lock: " + log_value(choice));
            preferences.auto_lock = *lock;
        } else {
            throw std::invalid_argument("unknown preference: " + log_value(name));
        }
        app_preferences().set(preferences);
        app_log().info("Preference {} set to {}", name, choice);
        return success_reply();
    } catch (const std::exception& e) {
        app_log().error("Error setting preference: {}", e.what());
        return failure_reply(e.what());
    }
}

void Api::_register_settings_operations(BridgeOperations& operations) {
    operations.emplace("get_cell_credentials", [this](const Json&) { return get_cell_credentials(); });
    operations.emplace("load_test_html", [this](const Json&) { return load_test_html(); });
    operations.emplace("delete_cell", [this](const Json&) { return delete_cell(); });
    operations.emplace("disconnect_cell", [this](const Json&) { return disconnect_cell(); });
    operations.emplace("add_sub_cell", [this](const Json& args) { return add_sub_cell(bridge_argument(args, 0)); });
    operations.emplace("delete_sub_cell",
                       [this](const Json& args) { return delete_sub_cell(bridge_argument(args, 0)); });
    operations.emplace("verify_ownership",
                       [this](const Json& args) { return verify_ownership(bridge_argument(args, 0)); });
    operations.emplace("verify_legal_entity",
                       [this](const Json& args) { return verify_legal_entity(bridge_argument(args, 0)); });
    operations.emplace("get_preferences", [this](const Json&) { return get_preferences(); });
    operations.emplace("set_preference", [this](const Json& args) {
        return set_preference(bridge_argument(args, 0), bridge_argument(args, 1));
    });
}

}  // namespace brisklore
