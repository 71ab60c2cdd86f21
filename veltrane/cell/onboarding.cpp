// Bringing a cell onto this computer: connecting it from its mnemonic, and having the network
// create a community cell or, after an e-mail check, a business cell.

#include "veltrane/blocking_work.hpp"
#include "veltrane/cell/api_call.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/console_print.hpp"
#include "veltrane/credential_files.hpp"
#include "veltrane/crypto/bip39.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>

namespace veltrane {
namespace fs = std::filesystem;

namespace {

std::size_t word_count(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    std::size_t count = 0;
    std::size_t pos = text.find_first_not_of(blanks);
    while (pos != std::string_view::npos) {
        ++count;
        pos = text.find_first_of(blanks, pos);
        if (pos != std::string_view::npos) pos = text.find_first_not_of(blanks, pos);
    }
    return count;
}

std::string unix_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// A reply value as it goes into a .env line: a text as it is, a missing or null member as
// "False", any other value as its JSON text. The reader splits lines at CR and LF, so a
// value holding one would smuggle further settings into the file: such a reply is refused.
std::string setting_text(const Json& value, const char* member) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_boolean()) {
        text = value.get<bool>() ? "True" : "False";
    } else if (value.is_null()) {
        text = "False";
    } else {
        text = to_json_text(value);
    }
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw std::runtime_error(std::string("reply member ") + member + " holds a line break");
    }
    return text;
}

// The MNEMONIC line keeps the mnemonic as given, except that a line break between words
// (a phrase pasted over two lines) is written as a blank: left in, it would cut the stored
// phrase short at the break.
std::string mnemonic_setting(std::string mnemonic) {
    for (char& c : mnemonic) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return mnemonic;
}

struct ConnectReply {
    std::string host;
    std::string cell_type;
    std::string cell_operator;
};

}  // namespace

asio::awaitable<std::optional<std::string>> BaseClient::connect_cell(std::string mnemonic) {
    if (word_count(mnemonic) != 12) {
        print_line("false lenght");
        co_return std::nullopt;
    }
    if (!bip39::is_valid(mnemonic)) {
        print_line("❌ Invalid mnemonic. Please ensure it is 12 valid BIP-39 words.");
        co_return std::nullopt;
    }
    auto keys = derive_keys_from_mnemonic(mnemonic);
    if (!keys || !keys->private_key || !keys->public_key) {
        print_line("❌ Error generating keys from mnemonic");
        co_return std::nullopt;
    }

    // ";timestamp=" follows the PEM's final line feed directly.
    const std::string message = "public_key=" + keys->public_pem + ";timestamp=" + unix_seconds();
    Json body = Json::object();
    body["public_key"] = keys->public_pem;
    body["signed_message"] = sign_connect_message(keys->private_key, message);
    body["message"] = message;

    // A cell is always registered at the default network, whatever this client talks to.
    // A failed exchange gives nothing; a reply, even an empty one, gives what it holds.
    const auto reply = co_await call_api(
        *_network_client, http::Method::post, api_url(config.default_network, "connect_cell"), std::move(body),
        "Error connecting cell: ", std::optional<ConnectReply>(), [](const Json& reply) {
            if (counts_as_empty(reply)) return std::optional<ConnectReply>(ConnectReply{});
            const Json host = reply_member(reply, "host");
            ConnectReply read{setting_text(host, "host"), setting_text(reply_member(reply, "cell_type"), "cell_type"),
                              setting_text(reply_member(reply, "operator"), "operator")};
            print_line(read.host);
            if (counts_as_empty(host)) read.host.clear();
            return std::optional<ConnectReply>(std::move(read));
        });
    if (!reply) co_return std::nullopt;
    if (reply->host.empty()) {
        print_line("❌ Failed to retrieve host from server.");
        co_return std::nullopt;
    }

    const std::string env_text = "HOST=" + reply->host + "\nMNEMONIC=\"" + mnemonic_setting(std::move(mnemonic)) +
                                 "\"\nTYPE=" + reply->cell_type + "\nOPERATOR=" + reply->cell_operator + "\n";
    // Always the home folder: the configured folder may be another one. The work
    // owns what it writes: the worker may still run when this coroutine is gone (cancelled,
    // or its io_context destroyed).
    // The three files go in as one unit: a crash never leaves one cell's phrase beside another
    // cell's key.
    auto write_credentials = [folder = home_credentials_folder(), env_text, public_pem = keys->public_pem,
                              private_pem = keys->private_pem] {
        replace_credentials(folder, {{".env", env_text, FileAccess::owner_only},
                                     {"public_key.pem", public_pem, FileAccess::standard},
                                     {"private_key.pem", private_pem, FileAccess::owner_only}});
    };
    co_await run_blocking(std::move(write_credentials));
    co_return reply->host;
}

asio::awaitable<std::optional<std::string>> BaseClient::create_community_cell() {
    std::string mnemonic = bip39::generate_mnemonic();
    const auto keys = derive_keys_from_mnemonic(mnemonic);
    if (!keys || keys->public_pem.empty()) co_return std::nullopt;

    Json body = Json::object();
    body["public_key"] = keys->public_pem;
    const bool created = co_await call_api(
        *_network_client, http::Method::post, api_url(network, "create_community_cell"), std::move(body),
        "Error validating cell: ", false, [](const Json& reply) {
            if (counts_as_empty(reply)) {
                print_line("Failed to create community cell: No response data");
                return false;
            }
            if (equals_true_text(reply_member(reply, "success")) && !counts_as_empty(reply_member(reply, "host"))) {
                return true;
            }
            print_line("Failed to create community cell: Invalid response");
            return false;
        });
    if (!created) co_return std::nullopt;
    co_return mnemonic;
}

asio::awaitable<std::string> BaseClient::send_verification_email(std::string business_email,
                                                                  std::string business_name) {
    Json body = Json::object();
    body["business_email"] = std::move(business_email);
    body["business_name"] = std::move(business_name);
    co_return co_await call_api(*_network_client, http::Method::post, api_url(network, "send_verification_email"),
                                std::move(body), "Error validating cell: ", std::string("failed"),
                                [](const Json& reply) {
                                    return !counts_as_empty(reply) && equals_true_text(reply_member(reply, "success"))
                                               ? std::string("success")
                                               : std::string("failed");
                                });
}

asio::awaitable<std::optional<std::string>> BaseClient::verify_email(std::string business_email,
                                                                     std::string business_name,
                                                                     std::string verification_code) {
    std::string mnemonic = bip39::generate_mnemonic();
    const auto keys = derive_keys_from_mnemonic(mnemonic);
    if (!keys || keys->public_pem.empty()) co_return std::nullopt;

    // The text after the first "@", up to a second one if there is one.
    const auto at = business_email.find('@');
    if (at == std::string::npos) {
        throw std::out_of_range("business e-mail address holds no \"@\": no business domain");
    }
    const auto next = business_email.find('@', at + 1);
    std::string business_domain =
        business_email.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);

    Json body = Json::object();
    body["public_key"] = keys->public_pem;
    body["business_email"] = std::move(business_email);
    body["business_domain"] = std::move(business_domain);
    body["verification_code"] = std::move(verification_code);
    body["company_name"] = std::move(business_name);
    const bool verified = co_await call_api(
        *_network_client, http::Method::post, api_url(network, "verify_email"), std::move(body),
        "Error validating cell: ", false, [](const Json& reply) {
            return !counts_as_empty(reply) && equals_true_text(reply_member(reply, "success")) &&
                   !counts_as_empty(reply_member(reply, "host"));
        });
    if (!verified) co_return std::string("failed");
    co_return mnemonic;
}

}  // namespace veltrane
