// The bridge operations of the settings page and of the client code in the pages: the stored
// credentials, the optional test page, deleting and disconnecting the cell, sub cells, and
// the DNS and legal verifications of a business, and the user's desktop preferences.

#include "app/app_log.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/bridge_values.hpp"
#include "app/bridge/page_opener.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/preferences.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "veltrane/blocking_work.hpp"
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

asio::awaitable<Json> Api::get_cell_credentials() {
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        co_return Json{{"mnemonic", unquoted(cell->env, "MNEMONIC")},
                       {"host", unquoted(cell->env, "HOST")},
                       {"cell_type", unquoted(cell->env, "TYPE")},
                       {"operator", unquoted(cell->env, "OPERATOR")}};
    } catch (const std::exception& e) {
        app_log().error("Error getting cell credentials: {}", e.what());
        throw;
    }
}

asio::awaitable<Json> Api::load_test_html() {
    try {
        // An optional page, read from its file now.
        auto render = [&renderer = _context.renderer()] { return renderer.render("test_html_sdk.html"); };
        std::string html = co_await veltrane::run_blocking(std::move(render));
        co_return Json{{"html", std::move(html)}};
    } catch (const std::exception& e) {
        app_log().error("Error loading test HTML: {}", e.what());
        throw;
    }
}

// The library removes the plain files only when the network confirms; the vault files stay
// either way, so a refused or lost request never costs the user the only copy of the
// credentials. Only a confirmed deletion leaves the settings page; any failure fails the call
// with its text for the page to show.
asio::awaitable<Json> Api::delete_cell() {
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        const bool deleted = co_await cell->delete_cell();
        if (!deleted) throw OperationFailed(answer_kind::failed, "the network did not confirm the deletion");
        co_await open_page(Page::home, _context);
    } catch (const std::exception& e) {
        app_log().error("Error deleting cell: {}", e.what());
        throw;
    }
    co_return nullptr;
}

asio::awaitable<Json> Api::disconnect_cell() {
    try {
        std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        co_await cell->disconnect_cell();
        auto remove = [options = _context.vault_options()] { CredentialVault(options).remove_vault_files(); };
        co_await veltrane::run_blocking(std::move(remove));
        // The slot empties at once; the listener leaves the cell, whose session is closed on
        // the loop before it goes.
        cell.reset();
        try {
            co_await swap_shared_cell_on_loop(_context, nullptr);
        } catch (const std::exception&) {
        }
        co_await open_page(Page::home, _context);
    } catch (const std::exception& e) {
        app_log().error("Error disconnecting cell: {}", e.what());
        throw;
    }
    co_return nullptr;
}

asio::awaitable<Json> Api::add_sub_cell(Json sub_cell_name) {
    using SubCell = std::optional<std::pair<std::string, Json>>;
    SubCell created;
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        const std::string name = text_argument(sub_cell_name, "sub_cell_name");
        created = co_await cell->add_sub_cell(name);
        if (!created) {
            throw OperationFailed(answer_kind::failed, "No sub cell was created: the network gave no reply");
        }
    } catch (const std::exception& e) {
        app_log().error("Error adding sub cell: {}", e.what());
        fail_without_success(current_failure_kind(), e.what());
    }
    // The mnemonic goes to the page only, for the user to pass on; our copy is wiped.
    const WipedText mnemonic(std::move(created->first));
    std::string shown;
    std::copy_if(mnemonic.text.begin(), mnemonic.text.end(), std::back_inserter(shown), [](char c) { return c != '"'; });
    const WipedText shown_copy(std::move(shown));
    co_return Json{{"success", true}, {"mnemonic", shown_copy.text}, {"cell_id", created->second}};
}

asio::awaitable<Json> Api::delete_sub_cell(Json cell_id) {
    const std::string shown_id =
        cell_id.is_string() ? log_value(cell_id.get<std::string>()) : "<" + std::string(cell_id.type_name()) + ">";
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        const std::string id = text_argument(cell_id, "cell_id");
        co_await cell->delete_sub_cell(id);
        // The library answers nothing about the outcome.
        app_log().info("Sub cell {} deletion result: null", shown_id);
    } catch (const std::exception& e) {
        app_log().error("Error deleting sub cell {}: {}", shown_id, e.what());
        fail_without_success(current_failure_kind(), e.what());
    }
    co_return Json{{"success", true}};
}

// A verification that the network confirmed shows the settings page again; a page that does
// not come fails the call as move_to_settings does.
asio::awaitable<Json> Api::verify_ownership(Json challenge_value) {
    std::string result;
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        const std::string challenge = text_argument(challenge_value, "challenge_value");
        result = co_await cell->verify_ownership(challenge);
    } catch (const std::exception& e) {
        app_log().error("Error validating cell: {}", e.what());
        fail_with_status(current_failure_kind(), "error", std::string("An error occurred: ") + e.what());
    }
    if (result != "success") {
        app_log().warn("Cell validation failed - Result: {}", result);
        fail_with_status(answer_kind::failed, "failed", "DNS validation failed. Please check your DNS records and try again.");
    }
    co_await move_to_settings();
    co_return nullptr;
}

asio::awaitable<Json> Api::verify_legal_entity(Json legal_data) {
    std::string result;
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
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
        result = co_await cell->approve_business(business_name, registration_number, country, address, tax_number);
    } catch (const std::exception& e) {
        app_log().error("Error verifying legal entity: {}", e.what());
        fail_with_status(current_failure_kind(), "error", std::string("An error occurred: ") + e.what());
    }
    if (result != "success") {
        app_log().warn("Legal entity validation failed - Result: {}", result);
        fail_with_status(answer_kind::failed, "failed",
                         "Legal entity verification failed. Please check your information and try again.");
    }
    co_await move_to_settings();
    co_return Json{{"status", "success"}};
}

// The preferences file is read and written off the loop.
asio::awaitable<Json> Api::get_preferences() {
    Preferences preferences;
    try {
        auto read = [&store = _context.preferences()] { return store.get(); };
        preferences = co_await veltrane::run_blocking(std::move(read));
    } catch (const std::exception& e) {
        app_log().error("Error reading preferences: {}", e.what());
        fail_without_success(current_failure_kind(), e.what());
    }
    Json reply{{"success", true}};
    reply.update(preferences_json(preferences));
    co_return reply;
}

asio::awaitable<Json> Api::set_preference(Json key, Json value) {
    try {
        std::string name = text_argument(key, "key");
        std::string choice = text_argument(value, "value");
        auto choose = [&store = _context.preferences(), name, choice] {
            Preferences preferences = store.get();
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
            store.set(preferences);
        };
        co_await veltrane::run_blocking(std::move(choose));
        app_log().info("Preference {} set to {}", name, choice);
    } catch (const std::exception& e) {
        app_log().error("Error setting preference: {}", e.what());
        fail_without_success(current_failure_kind(), e.what());
    }
    co_return Json{{"success", true}};
}

void Api::_register_settings_operations(BridgeOperations& operations) {
    operations.add("get_cell_credentials", [this](const Json&) { return get_cell_credentials(); });
    operations.add("load_test_html", [this](const Json&) { return load_test_html(); });
    operations.add("delete_cell", [this](const Json&) { return delete_cell(); });
    operations.add("disconnect_cell", [this](const Json&) { return disconnect_cell(); });
    operations.add("add_sub_cell", [this](const Json& args) { return add_sub_cell(bridge_argument(args, 0)); });
    operations.add("delete_sub_cell", [this](const Json& args) { return delete_sub_cell(bridge_argument(args, 0)); });
    operations.add("verify_ownership", [this](const Json& args) { return verify_ownership(bridge_argument(args, 0)); });
    operations.add("verify_legal_entity",
                   [this](const Json& args) { return verify_legal_entity(bridge_argument(args, 0)); });
    operations.add("get_preferences", [this](const Json&) { return get_preferences(); });
    operations.add("set_preference", [this](const Json& args) {
        return set_preference(bridge_argument(args, 0), bridge_argument(args, 1));
    });
}

}  // namespace brisklore
