// The bridge operations that take the user from no cell to a cell locked in the vault, and
// from a locked vault back to the transaction page: connect, create, verify by e-mail, set
// the vault password, unlock and reset.

#include "app/app_log.hpp"
#include "app/bridge/api.hpp"
#include "app/bridge/bridge_values.hpp"
#include "app/bridge/page_opener.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/bridge/phrase_check.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "veltrane/blocking_work.hpp"
#include "veltrane/cell/cell.hpp"

#include <cstdint>
#include <exception>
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

// A cell that the network has just connected under `host` becomes the shared cell: a new cell,
// loaded from the credentials just written (the one it replaces is closed on the loop), and
// the page goes on to ask for a vault password. `connected_line`, when given, is logged with the
// host after it.
asio::awaitable<Json> adopt_connected_cell(AppContext& context, std::string host, const char* connected_line) {
    auto build = [config = context.client_config()] { return std::make_shared<veltrane::Cell>(config); };
    std::shared_ptr<veltrane::Cell> cell = co_await veltrane::run_blocking(std::move(build));
    try {
        co_await swap_shared_cell_on_loop(context, std::move(cell));
    } catch (const std::exception& e) {
        app_log().warn("Error closing old cell instance: {}", e.what());
    }
    if (connected_line) app_log().info("{}{}", connected_line, host);
    co_return Json{{"status", "success"}, {"show_password_modal", true}};
}

// Connects `cell` with the phrase the network has just issued for it, wiped afterwards; logs
// `connected_line` with the host it connected under.
asio::awaitable<Host> connect_with_issued_phrase(veltrane::Cell& cell, std::string phrase, const char* connected_line) {
    const WipedText secret(std::move(phrase));
    Host connected = co_await cell.connect_cell(secret.text);
    if (connected) app_log().debug("{}{}", connected_line, *connected);
    co_return connected;
}

// The phrase checked with the network by a cell of its own, which never becomes the shared
// cell; its session is closed before it goes.
asio::awaitable<Host> connect_probe(veltrane::ClientConfig config, std::shared_ptr<WipedText> phrase) {
    auto build = [config = std::move(config)] { return std::make_shared<veltrane::Cell>(config); };
    const std::shared_ptr<veltrane::Cell> probe = co_await veltrane::run_blocking(std::move(build));
    Host found;
    std::exception_ptr failure;
    try {
        found = co_await probe->connect_cell(phrase->text);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await probe->close();
    if (failure) std::rethrow_exception(failure);
    co_return found;
}

// A text argument that holds a secret, taken out of the operation's copy into one that is
// wiped when the last of its holders lets go.
std::shared_ptr<WipedText> secret_argument(Json& value, const char* name) {
    text_argument(value, name);
    return std::make_shared<WipedText>(std::move(value.get_ref<std::string&>()));
}

// The vault's refusal of a password's use, with the page's {status, message} answer.
[[noreturn]] void fail_unlock(const std::string& message) {
    fail_with_status(answer_kind::failed, "error", message);
}

}  // namespace

asio::awaitable<Json> Api::connect_cell(Json mnemonic) {
    const WipedArgument wiped{mnemonic};
    try {
        std::shared_ptr<WipedText> phrase = secret_argument(mnemonic, "mnemonic");
        const Host host = co_await connect_probe(_context.client_config(), std::move(phrase));
        if (host) co_return co_await adopt_connected_cell(_context, *host, nullptr);
    } catch (const std::exception& e) {
        app_log().error("Error connecting cell: {}", e.what());
        fail_with_status(current_failure_kind(), "error", e.what());
    }
    fail_with_status(answer_kind::failed, "failed", "Failed to connect cell");
}

// The phrase is checked where it lies, copied nowhere, and nothing of it is logged.
asio::awaitable<Json> Api::check_recovery_phrase(Json text, Json typing) {
    const WipedArgument wiped{text};
    const std::string& phrase = text_argument(text, "text");
    std::size_t position = 0;
    if (typing.is_number_integer() && typing.get<std::int64_t>() >= 0) {
        position = typing.get<std::size_t>();
    } else if (!typing.is_null()) {
        throw std::invalid_argument("typing must be a word position or null");
    }
    co_return recovery_phrase_check(phrase, position);
}

asio::awaitable<Json> Api::set_vault_password(Json password) {
    const WipedArgument wiped{password};
    try {
        // An encrypted vault with no plain file left to pack keeps its bundle: encrypt
        // refuses rather than sealing an empty archive over the stored credentials.
        const std::uint64_t ticket = auto_lock.ticket();
        auto encrypt = [options = _context.vault_options(), secret = secret_argument(password, "password")] {
            CredentialVault(options).encrypt(secret->text);
        };
        co_await veltrane::run_blocking(std::move(encrypt));
        app_log().info("Credentials encrypted with vault password");
        // The cell's credentials are in the vault now: it locks as an unlocked one does.
        if (auto cell = _context.cell()) auto_lock.adopt(ticket, cell, {});
    } catch (const PlainFilesLeftError& e) {
        // The vault is set: the page says so rather than that the password was not set, and
        // saving again with the same password removes what is left.
        app_log().error("Error setting vault password: {}", e.what());
        const bool one = e.files().size() == 1;
        const std::string message = "Your password is set and your credentials are sealed, but " + e.left() + ". " +
                                    (one ? "It is" : "They are") + " still there unencrypted; save the same password "
                                    "again to remove " + (one ? "it." : "them.");
        throw OperationFailed(answer_kind::failed, message,
                              Json{{"status", "error"}, {"message", message}, {"vault_set", true}});
    } catch (const std::exception& e) {
        app_log().error("Error setting vault password: {}", e.what());
        const std::string kind = current_failure_kind();
        fail_with_status(kind == answer_kind::internal ? answer_kind::failed : kind, "error", e.what());
    }
    // The password is set either way; a transaction page that did not come is answered with
    // move_to_tx's own failure, so that the page can say so and offer it again.
    co_return co_await move_to_tx();
}

// A damaged bundle and an attempt that cannot be counted are answered with "error" and the
// reason; other errors of the vault (bundle missing or unreadable, archive damaged) fail the
// call with their own kind and text. A wrong password and a locked vault fail it with their
// answers ({status: "wrong_password", remaining}, {status: "locked", seconds}).
asio::awaitable<Json> Api::unlock_vault(Json password) {
    using Status = UnlockOutcome::Status;
    const WipedArgument wiped{password};
    // The lockout check, the key derivation and the count happen under the vault's lock, so
    // parallel calls are counted one by one.
    // A lock that comes while this unlock is under way wins: the unlock gives up.
    const std::uint64_t ticket = auto_lock.ticket();
    auto unlock = [options = _context.vault_options(), secret = secret_argument(password, "password")] {
        return CredentialVault(options).try_unlock(secret->text);
    };
    UnlockOutcome outcome;
    try {
        outcome = co_await veltrane::run_blocking(std::move(unlock));
    } catch (const UnlockRefused& e) {  // damaged bundle, or an attempt that cannot be counted
        app_log().error("Unlock refused: {}", e.what());
        fail_unlock(e.what());
    }
    if (outcome.status == Status::locked) {
        throw OperationFailed(answer_kind::failed,
                              "Too many wrong passwords: try again in " + std::to_string(outcome.seconds) + " seconds",
                              Json{{"status", "locked"}, {"seconds", outcome.seconds}});
    }
    if (outcome.status == Status::wrong_password) {
        throw OperationFailed(answer_kind::failed, "Wrong password",
                              Json{{"status", "wrong_password"}, {"remaining", outcome.remaining}});
    }

    // The cell is built from the opened files in memory; its directory cache stays in the
    // home credentials folder, since it holds nothing secret.
    auto cell = std::make_shared<veltrane::Cell>(_context.client_config(), secrets_of(outcome.credentials));
    const bool adopted = auto_lock.adopt(ticket, cell, [&] {
        try {
            swap_shared_cell(_context, cell);
        } catch (const std::exception&) {  // the cell is in the slot; the old one may stay open
        }
    });
    if (!adopted) fail_unlock(locked_meanwhile);

    if (cell_identity(*cell).host.empty()) fail_unlock("No host found in credentials");

    bool shown = false;
    try {
        // The page asks for the lists and the status itself once shown.
        std::string page = co_await render_page(Page::tx, _context, cell);
        shown = auto_lock.finish(ticket, [&] { show_page(std::move(page), _context, Listener::start); });
    } catch (const std::exception& e) {
        app_log().error("Error during unlock startup: {}", e.what());
        fail_with_status(current_failure_kind(), "error", e.what());
    }
    if (!shown) fail_unlock(locked_meanwhile);
    co_return Json{{"status", "success"}};
}

asio::awaitable<Json> Api::reset_to_mnemonic() {
    auto remove = [options = _context.vault_options()] { CredentialVault(options).remove_vault_files(); };
    co_await veltrane::run_blocking(std::move(remove));
    co_await open_page(Page::home, _context);
    co_return nullptr;
}

asio::awaitable<Json> Api::create_community_cell() {
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        std::optional<std::string> mnemonic = co_await cell->create_community_cell();
        if (mnemonic) {
            const Host host =
                co_await connect_with_issued_phrase(*cell, std::move(*mnemonic), "Cell connected successfully to host: ");
            if (host) co_return co_await adopt_connected_cell(_context, *host, "Community cell created - Host: ");
        }
    } catch (const std::exception& e) {
        app_log().error("Error creating community cell: {}", e.what());
        fail_with_status(current_failure_kind(), "error", e.what());
    }
    fail_with_status(answer_kind::failed, "failed", "Community cell creation failed");
}

asio::awaitable<Json> Api::send_verification_email(Json business_email, Json business_name) {
    std::string sent;
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        const std::string email = text_argument(business_email, "business_email");
        const std::string name = text_argument(business_name, "business_name");
        app_log().info("Business email: {}, Business Name: {}", log_value(email), log_value(name));
        sent = co_await cell->send_verification_email(email, name);
    } catch (const std::exception& e) {
        app_log().error("Error confirming business data: {}", e.what());
        fail_with_status(current_failure_kind(), "error", e.what());
    }
    // The page says a code is on its way only when the network took the request.
    if (sent != "success") fail_with_status(answer_kind::failed, "failed", "Verification email could not be sent");
    co_return nullptr;
}

asio::awaitable<Json> Api::verify_email_code(Json business_email, Json verification_code, Json business_name) {
    try {
        const std::shared_ptr<veltrane::Cell> cell = co_await shared_cell_on_loop(_context);
        const std::string email = text_argument(business_email, "business_email");
        const std::string code = text_argument(verification_code, "verification_code");
        const std::string name = text_argument(business_name, "business_name");
        app_log().info("Validating cell - Email: {}, Name: {}", log_value(email), log_value(name));
        std::optional<std::string> mnemonic = co_await cell->verify_email(email, name, code);
        // A refused code comes back as the text "failed", which connect_cell turns down as not
        // being twelve words.
        if (mnemonic && !mnemonic->empty()) {
            const Host host = co_await connect_with_issued_phrase(*cell, std::move(*mnemonic),
                                                                  "Business cell verified and connected to host: ");
            if (host) co_return co_await adopt_connected_cell(_context, *host, "Cell validation successful - Host: ");
        }
    } catch (const std::exception& e) {
        app_log().error("Error validating cell: {}", e.what());
        fail_with_status(current_failure_kind(), "error", std::string("An error occurred: ") + e.what());
    }
    fail_with_status(answer_kind::failed, "failed", "Email verification failed");
}

void Api::_register_onboarding_operations(BridgeOperations& operations) {
    operations.add("connect_cell", [this](const Json& args) { return connect_cell(bridge_argument(args, 0)); });
    operations.add("check_recovery_phrase", [this](const Json& args) {
        return check_recovery_phrase(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.add("set_vault_password", [this](const Json& args) { return set_vault_password(bridge_argument(args, 0)); });
    operations.add("unlock_vault", [this](const Json& args) { return unlock_vault(bridge_argument(args, 0)); });
    operations.add("reset_to_mnemonic", [this](const Json&) { return reset_to_mnemonic(); });
    operations.add("create_community_cell", [this](const Json&) { return create_community_cell(); });
    operations.add("send_verification_email", [this](const Json& args) {
        return send_verification_email(bridge_argument(args, 0), bridge_argument(args, 1));
    });
    operations.add("verify_email_code", [this](const Json& args) {
        return verify_email_code(bridge_argument(args, 0), bridge_argument(args, 1), bridge_argument(args, 2));
    });
}

}  // namespace brisklore
