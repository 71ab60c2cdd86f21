// Commands of the tool that need no network: mnemonics, keys, records and envelopes.

#include "tools/cli.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/errors.hpp"

namespace veltrane::cli {
namespace {

int mnemonic(Context& ctx) {
    ctx.expect_args(0, 0);
    // The generated mnemonic is printed as a JSON string.
    print_json(bip39::generate_mnemonic());
    return 0;
}

int derive(Context& ctx) {
    ctx.expect_args(0, 0);
    // The mnemonic is read from standard input, less one line ending, rather than from the
    // arguments.
    const auto keys = BaseClient::derive_keys_from_mnemonic(read_secret_line());
    // An empty result means the mnemonic was not accepted.
    if (!keys) throw NoResult("invalid mnemonic");
    print_json(Json{{"public_key", keys->public_pem}, {"private_key", keys->private_pem}});
    return 0;
}

int auth(Context& ctx) {
    ctx.expect_args(0, 0);
    const Cell cell(ctx.config());
    // No operation is run; the cell's dictionary view is converted and printed.
    print_json(cell.to_dict().to_json());
    return 0;
}

int seal(Context& ctx) {
    ctx.expect_args(1, 1);
    // The single argument is the path of the recipient's PEM public key; the JSON object on
    // standard input is what gets sealed.
    const PKey recipient = CryptoManager::load_public_key_from_pem(read_file(ctx.args[0]));
    print_json(CryptoManager().encrypt_with_ecdh_aesgcm(recipient, read_json_object_stdin()));
    return 0;
}

int open(Context& ctx) {
    ctx.expect_args(0, 0);
    const Json envelope = read_json_object_stdin();
    // Each envelope member must be a JSON string and is base64-decoded before use; a missing or
    // non-string member fails with its name.
    const auto member = [&](const char* name) {
        const auto it = envelope.find(name);
        if (it == envelope.end() || !it->is_string()) throw std::runtime_error(std::string("envelope has no ") + name);
        return CryptoManager::safe_b64decode(it->get<std::string>());
    };
    const std::string point = member("ephemeralPublicKey");
    const std::string nonce = member("nonce");
    const std::string ciphertext = member("ciphertext");
    const Cell cell(ctx.config());
    // Decryption goes through the crypto manager of a cell built from the configured credentials.
    print_json(cell._crypto->decrypt_with_ecdh_aesgcm(point, nonce, ciphertext));
    return 0;
}

int dns_challenge(Context& ctx) {
    ctx.expect_args(0, 0);
    // The public key is read from public_key.pem in the credentials folder given by the options.
    const std::string pem = read_file((ctx.options.credentials / "public_key.pem").string());
    const Cell cell(ctx.config());
    print_json(cell.create_dns_challenge_value(pem));
    return 0;
}

}  // namespace

void add_identity_commands(CommandTable& table) {
    table["mnemonic"] = mnemonic;
    table["derive"] = derive;
    table["auth"] = auth;
    table["seal"] = seal;
    table["open"] = open;
    table["dns-challenge"] = dns_challenge;
}

}  // namespace veltrane::cli
