// The bridge operations that take the user from no cell to a cell locked in the vault, and
// from a locked vault back to the transaction page: connect, create, verify by e-mail, set
// the vault password, unlock and reset.

#include "app/app_log.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/bridge_values.hpp"
#include "app/bridge/cell_pages.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/bridge/phrase_check.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "veltrane/cell/cell.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace brisklore {
namespace {

using Host = std::optional<std::string>;

// The answer to an unlock that a lock overtook.
constexpr const char* locked_meanwhile = "Locked while unlocking";

// Views of the opened files for building a cell; valid while `opened` is.
veltrane::CellSecrets secrets_of(const UnlockedCredentials& opened) {
    const auto view = [&](const char* name) -> std::optional<std::string_view> {
        const auto found = opened.find(name);
        if (found == opened.end()) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(found->second.data()), found->second.size());
    };
    return {view(".env"), view("private_key.pem")};
}

// The answer to a cell the network has just connected under `host`: a new default cell, loaded
// from the credentials just written, becomes the shared cell (the one it replaces is closed on
// the loop), and the page goes on to ask for a vault password. With no host the call failed
// with `failure`. `connected_line`, when given, is logged with the host after it.
Json connected_reply(const Host& host, const char* failure, const char* connected_line = nullptr) {
    if (!host) return status_reply("failed", failure);
    try {
        swap_shared_cell(std::make_shared<veltrane::Cell>());
    } catch (const std::exception& e) {
        app_log().warn("Error closing old cell instance: {}", e.what());
    }
    if (connected_line) app_log().info("{}{}", connected_line, *host);
    return Json{{"status", "success"}, {"show_password_modal", true}};
}

// Connects `cell` with the phrase the network has just issued for it, wiped afterwards; logs
// `connected_line` with the host it connected under.
asio::awaitable<Host> connect_with_issued_phrase(veltrane::Cell& cell, std::string phrase, const char* connected_line) {
    const WipedText secret(std::move(phrase));
    Host connected = co_await cell.connect_cell(secret.text);
    if (connected) app_log().debug("{}{}", connected_line, *connected);
    co_return connected;
}

}  // namespace

Json Api::connect_cell(const Json& mnemonic) {
    try {
        auto secret = std::make_shared<WipedText>(text_argument(mnemonic, "mnemonic"));
        // A cell of its own for the call; it never becomes the shared cell, and its session
        // is closed before it goes.
        auto probe = std::make_shared<veltrane::Cell>();
        const Host host = run_in_async_loop<Host>([probe, secret]() -> asio::awaitable<Host> {
            Host found;
            std::exception_ptr failure;
            try {
                found = co_await probe->connect_cell(secret->text);
            } catch (...) {
                failure = std::current_exception();
            }
            co_await probe->close();
            if (failure) std::rethrow_exception(failure);
            co_return found;
        });
        return connected_reply(host, "Failed to connect cell");
    } catch (const std::exception& e) {
        app_log().error("Error connecting cell: {}", e.what());
        return status_reply("error", e.what());
    }
}

// The phrase is checked where it lies, copied nowhere, and nothing of it is logged.
Json Api::check_recovery_phrase(const Json& text, const Json& typing) {
    try {
        const std::string& phrase = text_argument(text, "text");
        std::size_t position = 0;
        if (typing.is_number_integer() && typing.get<std::int64_t>() >= 0) {
            position = typing.get<std::size_t>();
        } else if (!typing.is_null()) {
            throw std::invalid_argument("typing must be a word position or null");
        }
        return recovery_phrase_check(phrase, position);
    } catch (const std::exception& e) {
        return error_reply(e.what());
    }
}

Json Api::set_vault_password(const Json& password) {
    try {
        // An encrypted vault with no plain file left to pack keeps its bundle: encrypt
        // refuses rather than sealing an empty archive over the stored credentials.
        const std::uint64_t ticket = auto_lock.ticket();
        CredentialVault(app_context().vault_options()).encrypt(text_argument(password, "password"));
        app_log().info("Credentials encrypted with vault password");
        // The cell's credentials are in the vault now: it locks as an unlocked one does.
        if (auto cell = shared_cell()) auto_lock.adopt(ticket, cell, {});
        // The password is set either way; a transaction page that did not come is answered
        // with move_to_tx's own failure, so that the page can say so and offer it again.
        return move_to_tx();
    } catch (const PlainFilesLeftError& e) {
        // The vault is set: the page says so rather than that the password was not set, and
        // saving again with the same password removes what is left.
        app_log().error("Error setting vault password: {}", e.what());
        const bool one = e.files().size() == 1;
        Json reply = status_reply("error", "Your password is set and your credentials are sealed, but " + e.left() +
                                               ". " + (one ? "It is" : "They are") + " still there unencrypted; save "
                                               "the same password again to remove " + (one ? "it." : "them."));
        reply["vault_set"] = true;
        return reply;
    } catch (const std::exception& e) {
        app_log().error("Error setting vault password: {}", e.what());
        return status_reply("error", e.what());
    }
}

// A damaged bundle and an attempt that cannot be counted are answered with "error" and the
// reason; other errors of the vault (bundle missing or unreadable, archive damaged) leave the
// operation and fail the page's call.
Json Api::unlock_vault(const Json& password) {
    using Status = UnlockOutcome::Status;
    // The lockout check, the key derivation and the count happen under the vault's lock, so
    // parallel calls are counted one by one.
    // A lock that comes while this unlock is under way wins: the unlock gives up.
    const std::uint64_t ticket = auto_lock.ticket();
    UnlockOutcome outcome;
    try {
        outcome = CredentialVault(app_context().vault_options()).try_unlock(text_argument(password, "password"));
    } catch (const UnlockRefused& e) {  // damaged bundle, or an attempt that cannot be counted
        app_log().error("Unlock refused: {}", e.what());
        return status_reply("error", e.what());
    }
    if (outcome.status == Status::locked) return Json{{"status", "locked"}, {"seconds", outcome.seconds}};
    if (outcome.status == Status::wrong_password) {
        return Json{{"status", "wrong_password"}, {"remaining", outcome.remaining}};
    }

    // The cell is built from the opened files in memory; its directory cache stays in the
    // home credentials folder, since it holds nothing secret.
    auto cell = std::make_shared<veltrane::Cell>(veltrane::ClientConfig{}, secrets_of(outcome.credentials));
    const bool adopted = auto_lock.adopt(ticket, cell, [&] {
        try {
            swap_shared_cell(cell);
        } catch (const std::exception&) {  // the cell is in the slot; the old one may stay open
        }
    });
    if (!adopted) return status_reply("error", locked_meanwhile);

    const CellIdentity identity = cell_identity(*cell);
    if (identity.host.empty()) return status_reply("error", "No host found in credentials");

    try {
        // The page asks for the lists and the status itself once shown.
        const std::string page = render_tx_page(identity);
        const bool shown = auto_lock.finish(ticket, [&] {
            // One consumer follows the shared cell; a second unlock in the same run reuses it.
            if (!sync_listener_running()) start_sync_listener();
            require_window(window)->load_html(page);
        });
        if (!shown) return status_reply("error", locked_meanwhile);
        return Json{{"status", "success"}};
    } catch (const std::exception& e) {
        app_log().error("Error during unlock startup: {}", e.what());
        return status_reply("error", e.what());
    }
}

Json Api::reset_to_mnemonic() {
    CredentialVault(app_context().vault_options()).remove_vault_files();
    require_window(window)->load_html(page_renderer().render("home.html"));
    return nullptr;
}

Json Api::create_community_cell() {
    try {
        auto cell = get_cell();
        const Host host = run_in_async_loop<Host>([cell]() -> asio::awaitable<Host> {
            auto mnemonic = co_await cell->create_community_cell();
            if (!mnemonic) co_return std::nullopt;
            co_return co_await connect_with_issued_phrase(*cell, std::move(*mnemonic),
                                                          "Cell connected successfully to host: ");
        });
        return connected_reply(host, "Community cell creation failed", "Community cell created - Host: ");
    } catch (const std::exception& e) {
        app_log().error("Error creating community cell: {}", e.what());
        return status_reply("error", e.what());
    }
}

Json Api::send_verification_email(const Json& business_email, const Json& business_name) {
    try {
        auto cell = get_cell();
        const std::string email = text_argument(business_email, "business_email");
        const std::string name = text_argument(business_name, "business_name");
        app_log().info("Business email: {}, Business Name: {}", log_value(email), log_value(name));
        const std::string sent = run_in_async_loop<std::string>([cell, email, name]() -> asio::awaitable<std::string> {
            co_return co_await cell->send_verification_email(email, name);
        });
        // The page says a code is on its way only when the network took the request.
        if (sent != "success") return status_reply("failed", "Verification email could not be sent");
        return nullptr;
    } catch (const std::exception& e) {
        app_log().error("Error confirming business data: {}", e.what());
        return status_reply("error", e.what());
    }
}

Json Api::verify_email_code(const Json& business_email, const Json& verification_code, const Json& business_name) {
    try {
        auto cell = get_cell();
        const std::string email = text_argument(business_email, "business_email");
        const std::string code = text_argument(verification_code, "verification_code");
        const std::string name = text_argument(business_name, "business_name");
        app_log().info("Validating cell - Email: {}, Name: {}", log_value(email), log_value(name));
        const Host host = run_in_async_loop<Host>([cell, email, name, code]() -> asio::awaitable<Host> {
            auto mnemonic = co_await cell->verify_email(email, name, code);
            if (!mnemonic || mnemonic->empty()) co_return std::nullopt;
            // A refused code comes back as the text "failed", which connect_cell turns down
            // as not being twelve words.
            co_return co_await connect_with_issued_phrase(*cell, std::move(*mnemonic),
                                                          "Business cell verified and connected to host: ");
        });
        return connected_reply(host, "Email verification failed", "Cell validation successful - Host: ");
    } catch (const std::exception& e) {
        app_log().error("Error validating cell: {}", e.what());
        return status_reply("error", std::string("An error occurred: ") + e.what());
    }
}

void Api::_register_onboarding_operations(BridgeOperations& operations) {
    operations.emplace("connect_cell", [this](const Json& args) { return connect_cell(bridge_argument(args, 0)); });
    operations.emplace("check_recovery_phrase", [this](const Json& args) {
        Json text = bridge_argument(args, 0);  // a copy of the phrase, wiped once checked
        Json answer = check_recovery_phrase(text, bridge_argument(args, 1));
        veltrane::wipe_texts(text);
        return answer;
    });
    operations.emplace("set_vault_password",
                       [this](const Json& args) { return set_vault_password(bridge_argument(args, 0)); });
    operations.emplace("unlock_vault", [this](const Json& args) { return unlock_vault(bridge_argument(args, 0)); });
    operations.emplace("reset_to_mnemonic", [this](const Json&) { return reset_to_mnemonic(); });
    operations.emplace("create_community_cell", [this](const Json&) { return create_community_cell(); });
    operations.emplace("send_verification_email", [this](const Json& args) {
        return send_verification_email(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.emplace("verify_email_code", [this](const Json& args) {
        return verify_email_code(bridge_argument(args, 0), bridge_argument(args, 1), bridge_argument(args, 2));
    });
}

}  // namespace brisklore
