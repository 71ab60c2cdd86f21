// Looking after a connected cell: removing it from this computer, deleting it on the network,
// sub cells, and the business verifications by DNS ownership and legal data.

#include "veltrane/blocking_work.hpp"
#include "veltrane/cell/api_call.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/console_print.hpp"
#include "veltrane/crypto/bip39.hpp"

#include <array>
#include <filesystem>
#include <optional>

namespace veltrane {
namespace fs = std::filesystem;

namespace {

// The local credential files, in the order in which they are removed. The vault's files
// are not among them.
constexpr std::array<const char*, 5> credential_file_names = {".env", "private_key.pem", "public_key.pem",
                                                               "cells.json", "nodes.json"};

// Removes the credential files of the home folder one after the other, each on a worker
// thread. A file that cannot be removed is reported and the next one is still handled.
asio::awaitable<void> remove_local_credentials() {
    const fs::path folder = home_credentials_folder();
    for (const char* name : credential_file_names) {
        auto remove_file = [path = folder / name]() -> std::optional<std::string> {
            try {
                // symlink_status: a link is removed itself, never what it points to.
                if (fs::exists(fs::symlink_status(path))) fs::remove(path);
                return std::nullopt;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        };
        const std::optional<std::string> error = co_await run_blocking(std::move(remove_file));
        if (error) print_line(std::string("Warning: Failed to delete ") + name + ": " + *error);
    }
}

// The three members of a fresh authentication record open the body; the operation's own
// members follow.
Json authenticated_body(const AuthRecord& record) { return record.to_json(); }

// The cell's domain: its host without any "::cell" in it.
std::string domain_of(std::string_view host) {
    constexpr std::string_view marker = "::cell";
    std::string domain;
    std::size_t pos = 0;
    for (std::size_t found; (found = host.find(marker, pos)) != std::string_view::npos; pos = found + marker.size()) {
        domain.append(host.substr(pos, found - pos));
    }
    domain.append(host.substr(pos));
    return domain;
}

std::string success_or_failed(bool ok) { return ok ? "success" : "failed"; }

}  // namespace

asio::awaitable<void> BaseClient::disconnect_cell() {
    if (host.empty()) co_return;
    co_await remove_local_credentials();
}

asio::awaitable<bool> BaseClient::delete_cell() {
    if (host.empty()) {
        print_line("Error: Cell host is not loaded. Cannot delete.");
        co_return false;
    }
    // Nothing: the exchange failed. Otherwise whether the network gave a non-empty status.
    const std::optional<bool> deleted = co_await call_api(
        *_network_client, http::Method::delete_, api_url(network, "delete_cell"), authenticated_body(to_dict()),
        "Error deleting cell: ", std::optional<bool>(), [](const Json& reply) {
            return std::optional<bool>(!counts_as_empty(reply) && !counts_as_empty(reply_member(reply, "status")));
        });
    if (!deleted) co_return false;
    if (!*deleted) {
        print_line("❌ Veltrane Cell '" + host + "' deletion failed on server. (Status was not True)");
        co_return false;
    }
    print_line("✅ Veltrane Cell '" + host + "' successfully deleted from server. Removing local files...");
    co_await remove_local_credentials();
    co_return true;
}

asio::awaitable<void> BaseClient::delete_sub_cell(std::string cell_id) {
    if (host.empty()) {
        print_line("Error: Cell host is not loaded. Cannot delete.");
        co_return;
    }
    Json body = authenticated_body(to_dict());
    body["member_cell"] = std::move(cell_id);
    // The reply is only printed; the caller learns nothing of the outcome.
    co_await call_api(*_network_client, http::Method::delete_, api_url(network, "delete_sub_cell"), std::move(body),
                      "Error deleting cell: ", false, [](const Json&) { return true; });
}

asio::awaitable<std::optional<std::pair<std::string, Json>>> BaseClient::add_sub_cell(std::string name) {
    std::string mnemonic = bip39::generate_mnemonic();
    const auto keys = derive_keys_from_mnemonic(mnemonic);
    if (!keys || keys->public_pem.empty()) co_return std::nullopt;

    Json body = authenticated_body(to_dict());
    body["employee_public_key"] = keys->public_pem;
    body["employee_name"] = std::move(name);
    // The sub cell's keys are kept nowhere: the mnemonic handed back is the only way to them.
    co_return co_await call_api(
        *_network_client, http::Method::post, api_url(network, "create_sub_cell"), std::move(body),
        "Error adding sub cell: ", std::optional<std::pair<std::string, Json>>(),
        [&mnemonic](const Json& reply) -> std::optional<std::pair<std::string, Json>> {
            if (counts_as_empty(reply)) return std::nullopt;
            return std::pair<std::string, Json>(mnemonic, reply_member(reply, "host"));
        });
}

asio::awaitable<std::string> BaseClient::verify_ownership(std::string challenge_value) {
    const AuthRecord record = to_dict();
    Json body = authenticated_body(record);
    body["challenge_value"] = std::move(challenge_value);
    body["domain"] = domain_of(record.host);
    co_return co_await call_api(*_network_client, http::Method::post, api_url(network, "verify_ownership"),
                                std::move(body), "Error validating cell: ", std::string("failed"),
                                [](const Json& reply) {
                                    return success_or_failed(!counts_as_empty(reply) &&
                                                             equals_true_text(reply_member(reply, "status")));
                                });
}

asio::awaitable<std::string> BaseClient::approve_business(std::string business_name, std::string registration_number,
                                                          std::string registartion_country,
                                                          std::string business_address,
                                                          std::optional<std::string> tax_number) {
    const AuthRecord record = to_dict();
    Json body = authenticated_body(record);
    body["business_name"] = std::move(business_name);
    // The network reads these two keys with this spelling.
    body["registartion_number"] = std::move(registration_number);
    body["registartion_country"] = std::move(registartion_country);
    body["business_address"] = std::move(business_address);
    body["tax_number"] = tax_number && !tax_number->empty() ? std::move(*tax_number) : std::string("no_tax");
    body["domain"] = domain_of(record.host);
    co_return co_await call_api(*_network_client, http::Method::post, api_url(network, "approve_business_request"),
                                std::move(body), "Error validating cell: ", std::string("failed"),
                                [](const Json& reply) {
                                    return success_or_failed(!counts_as_empty(reply) &&
                                                             equals_true_text(reply_member(reply, "success")));
                                });
}

}  // namespace veltrane
