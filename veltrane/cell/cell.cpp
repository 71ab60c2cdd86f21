// Construction of a cell from its credentials folder: the .env settings and the private key
// with its permission repair; the authentication record and the connect signature.

#include "veltrane/cell/cell.hpp"

#include "veltrane/cell/cache_manager.hpp"
#include "veltrane/console_print.hpp"
#include "veltrane/credential_files.hpp"
#include "veltrane/crypto/openssl_handles.hpp"
#include "veltrane/crypto/signature.hpp"
#include "veltrane/env_file.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/transport/network_client.hpp"
#include "veltrane/utf8.hpp"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltrane {
namespace fs = std::filesystem;

namespace {

// The whole st_mode is printed, type bits included; a regular file with mode 0644 gives
// "0o100644".
std::string octal_mode(mode_t mode) {
    std::ostringstream out;
    out << "0o" << std::oct << static_cast<unsigned long>(mode);
    return out.str();
}

// Refuses to prompt: a key stored with a password fails to load instead.
int no_password(char*, int, int, void*) { return -1; }

// A file that cannot be opened gives the strerror text with the path; a stream failure while
// copying gives a separate read error.
std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string(std::strerror(errno)) + ": '" + path.string() + "'");
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error("read error: '" + path.string() + "'");
    return buf.str();
}

PKey parse_private_key_pem(std::string_view pem) {
    // The BIO reads the PEM text in place, so `pem` must stay alive until parsing ends.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::runtime_error("out of memory");
    PKey key = adopt_pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_password, nullptr));
    if (!key) {
        const std::string detail = openssl_error_text();
        // OpenSSL's queued error text is preferred, and a generic message is used when the queue
        // is empty.
        throw std::runtime_error(detail.empty() ? "no PEM private key" : detail);
    }
    if (!EVP_PKEY_is_a(key.get(), "EC")) throw std::runtime_error("not an EC private key");
    char group[64] = {};
    size_t len = 0;
    // Only an EC key on the prime256v1 group (P-256) is accepted; any other curve, or a group name
    // that cannot be read, is rejected.
    if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len) != 1 ||
        std::string_view(group, len) != "prime256v1") {
        throw std::runtime_error("not a P-256 private key");
    }
    return key;
}

}  // namespace

// _cache_manager and _network_client receive the member config, which is initialised before them,
// so the references they take point at this object's copy.
BaseClient::BaseClient(ClientConfig cfg)
    : config(std::move(cfg)),
      _crypto(nullptr),
      _cache_manager(std::make_unique<CacheManager>(config)),
      _network_client(std::make_unique<NetworkClient>(config)),
      network(config.network) {}

BaseClient::~BaseClient() = default;

void BaseClient::_init_crypto(PKey private_key) {
    _crypto = std::make_unique<CryptoManager>(std::move(private_key));
}

AuthRecord BaseClient::to_dict() const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // For host "h" at 42 seconds since the epoch, the message is "host=h;timestamp=42", and the
    // signature starts out empty.
    AuthRecord record{host, "", "host=" + host + ";timestamp=" + std::to_string(seconds)};
    // Without a crypto manager the record goes out unsigned, with signed_message empty.
    if (!_crypto) {
        log().warn("Crypto manager not initialized");
        return record;
    }
    try {
        record.signed_message = _crypto->sign_message(record.message);
    } catch (const EncryptionError&) {
        log().error("Failed to sign authentication message");
    }
    return record;
}

std::string BaseClient::sign_connect_message(const PKey& private_key, std::string_view message) const {
    try {
        // Any failure is printed to the console and gives an empty string instead of throwing.
        return ecdsa_sign_base64(private_key, message);
    } catch (const std::exception& e) {
        print_line(std::string("❌ Error signing message: ") + e.what());
        return {};
    }
}

std::optional<DerivedKeys> BaseClient::derive_keys_from_mnemonic(std::string_view mnemonic) {
    return veltrane::derive_keys_from_mnemonic(mnemonic);
}

Cell::Cell(ClientConfig cfg) : BaseClient(std::move(cfg)) { _construct(); }

// _secrets points at the caller's views only while _construct runs and is reset to null
// afterwards, so nothing keeps the views past construction.
Cell::Cell(ClientConfig cfg, const CellSecrets& secrets) : BaseClient(std::move(cfg)), _secrets(&secrets) {
    _construct();
    _secrets = nullptr;
}

void Cell::_construct() {
    // The folder step runs only for cells built from files, not for ones built from memory.
    if (_secrets == nullptr) finish_credentials_replacement(config.credentials_path);
    env = _load_env();
    // The environment is loaded before the key. _load_private_key gives a null key on any failure,
    // and that key is still passed to _init_crypto.
    _init_crypto(_load_private_key());
    // A missing setting reads as an empty string.
    const auto setting = [this](const char* key) {
        const auto it = env.find(key);
        return it == env.end() ? std::string() : it->second;
    };
    host = setting("HOST");
    cell_type = setting("TYPE");
    mnemonic = setting("MNEMONIC");
    // Every double quote is removed, wherever it sits in the value, not only at the ends.
    std::erase(mnemonic, '"');
    if (host.empty()) log().warn("HOST not set in environment");
}

Cell::~Cell() = default;

// Each failure on either path is logged and gives an empty map; none is thrown.
std::map<std::string, std::string> Cell::_load_env() {
    if (_secrets != nullptr) {
        if (!_secrets->env) {
            log().error("Environment file not found in the unlocked credentials");
            return {};
        }
        try {
            std::map<std::string, std::string> settings = parse_env_text(*_secrets->env);
            log().info("Environment loaded successfully");
            return settings;
        } catch (const std::exception& e) {
            log().error("Error loading environment: {}", e.what());
            return {};
        }
    }
    const fs::path path = config.credentials_path / ".env";
    std::error_code ec;
    // An error while checking existence counts the same as a missing file.
    if (!fs::exists(path, ec)) {
        log().error("Environment file not found at {}", path.string());
        return {};
    }
    try {
        std::map<std::string, std::string> settings = parse_env_text(read_whole_file(path));
        log().info("Environment loaded successfully");
        return settings;
    } catch (const std::exception& e) {
        log().error("Error loading environment: {}", e.what());
        return {};
    }
}

PKey Cell::_load_private_key() {
    if (_secrets != nullptr) {
        if (!_secrets->private_key_pem) {
            log().error("Private key not found in the unlocked credentials");
            return nullptr;
        }
        try {
            PKey key = parse_private_key_pem(*_secrets->private_key_pem);
            log().info("Private key loaded successfully");
            return key;
        } catch (const std::exception& e) {
            log().error("Error loading private key: {}", e.what());
            return nullptr;
        }
    }
    // Not caught: a folder that cannot be created ends construction.
    create_credentials_folder(config.credentials_path);

    const fs::path path = config.credentials_path / "private_key.pem";
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        log().error("Private key not found at {}", path.string());
        return nullptr;
    }
    try {
        PKey key = parse_private_key_pem(read_whole_file(path));

        // Permissions are checked only after the key parsed, so a file that fails to parse is
        // never changed.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(std::strerror(errno));
        // The mask 0177 catches any group or other bit and the owner execute bit. For example,
        // 0644 masks to 0044 and 0700 to 0100, so both are reset, while 0600 masks to 0 and
        // passes.
        if ((st.st_mode & 0177) != 0) {
            log().warn(
                "Private key file has insecure permissions: {}. Automatically fixing permissions to 0600 for "
                "security.",
                octal_mode(st.st_mode));
            if (::chmod(path.c_str(), 0600) == 0) {
                log().info("Successfully set permissions to 0600 on {}", path.string());
            } else {
                log().error("Failed to fix permissions automatically: {}. Please manually run: chmod 600 {}",
                            std::strerror(errno), path.string());
                // This throw is caught by the handler below, so a permission that cannot be fixed
                // ends with no key, not with a failed construction.
                throw std::runtime_error("Cannot fix insecure permissions on private key. Please run: chmod 600 " +
                                         path.string());
            }
        }
        log().info("Private key loaded successfully");
        return key;
    } catch (const std::exception& e) {
        log().error("Error loading private key: {}", e.what());
        return nullptr;
    }
}

}  // namespace veltrane
