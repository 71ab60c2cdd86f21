// Commands of the tool: vault.

#include "tools/cli.hpp"

#include "app/vault/credential_vault.hpp"

#include <openssl/crypto.h>

namespace veltrane::cli {
namespace {

using brisklore::CredentialVault;
using brisklore::UnlockOutcome;

// Wipes a password read for one command once the command is done with it.
struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

int vault_status(Context& ctx) {
    ctx.expect_args(1, 1);
    CredentialVault vault;
    const auto lockout = vault.check_lockout();
    print_json(Json{{"encrypted", vault.is_encrypted()},
                    {"has_credentials", vault.has_credentials()},
                    {"locked", lockout.locked},
                    {"seconds", lockout.seconds}});
    return 0;
}

int vault_lock(Context& ctx) {
    ctx.expect_args(1, 1);
    std::string password = read_secret_line();
    Wipe wipe{password};
    CredentialVault().encrypt(password);
    print_json(nullptr);
    return 0;
}

int vault_unlock(Context& ctx) {
    ctx.expect_args(1, 1);
    std::string password = read_secret_line();
    Wipe wipe{password};
    const UnlockOutcome outcome = CredentialVault().try_unlock(password);
    switch (outcome.status) {
        case UnlockOutcome::Status::success: {
            // The files are opened in memory only; each is listed with the mode an owner-only
            // copy of it would have.
            Json files = Json::object();
            for (const auto& [name, content] : outcome.credentials) files[name] = "0o600";
            print_json(Json{{"status", "success"}, {"files", files}});
            return 0;
        }
        case UnlockOutcome::Status::wrong_password:
            print_json(Json{{"status", "wrong_password"}, {"remaining", outcome.remaining}});
            return 1;
        case UnlockOutcome::Status::locked:
            break;
    }
    print_json(Json{{"status", "locked"}, {"seconds", outcome.seconds}});
    return 1;
}

}  // namespace

// The vault always works in the home credentials folder, whatever --credentials says.
void add_vault_commands(CommandTable& table) {
    table["vault"] = [](Context& ctx) {
        if (ctx.args.empty()) throw UsageError("vault needs status, lock or unlock");
        const std::string& sub = ctx.args[0];
        if (sub == "status") return vault_status(ctx);
        if (sub == "lock") return vault_lock(ctx);
        if (sub == "unlock") return vault_unlock(ctx);
        throw UsageError("unknown vault command " + sub);
    };
}

}  // namespace veltrane::cli
