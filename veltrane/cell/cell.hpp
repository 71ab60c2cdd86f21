#pragma once
// The cell client: BaseClient with the network operations, and Cell, the concrete client
// built from a credentials folder.
//
// Every network operation is an awaitable that runs on the caller's executor; one client is
// used from one io_context thread at a time. Arguments of coroutines are taken by value so
// that they outlive the caller's expression.
//
// The operations of each area live in a file of their own beside cell.cpp: directory.cpp,
// transactions.cpp, sync.cpp, onboarding.cpp, administration.cpp (with dns_challenge.cpp for
// the ownership challenge); cell_session.cpp closes the cell's HTTP session.

#include "veltrane/cell/auth_record.hpp"
#include "veltrane/config.hpp"
#include "veltrane/crypto/crypto_manager.hpp"
#include "veltrane/crypto/keys.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/crypto/openssl_handles.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane {

namespace asio = boost::asio;

class CacheManager;
class NetworkClient;
class SyncSequence;

class BaseClient {
public:
    BaseClient(const BaseClient&) = delete;
    BaseClient& operator=(const BaseClient&) = delete;
    virtual ~BaseClient();

    ClientConfig config;
    std::map<std::string, std::string> env;
    std::unique_ptr<CryptoManager> _crypto;
    std::unique_ptr<CacheManager> _cache_manager;
    std::unique_ptr<NetworkClient> _network_client;
    std::string host;
    std::string network;

    virtual PKey _load_private_key() = 0;
    void _init_crypto(PKey private_key);

    // Keys and signatures.
    AuthRecord to_dict() const;
    std::string sign_connect_message(const PKey& private_key, std::string_view message) const;
    static std::optional<DerivedKeys> derive_keys_from_mnemonic(std::string_view mnemonic);

    // Cell directory and status queries.
    // A fetch that fails still gives the empty list; with `failure`, its error text is also put
    // there, so that a caller can tell the failure from a network that lists nothing.
    asio::awaitable<Json> list_cells(bool update = false, std::optional<std::string>* failure = nullptr);
    asio::awaitable<std::string> _get_target_cell_public_key(std::string cell_id);
    asio::awaitable<Json> list_agents(std::optional<std::string>* failure = nullptr);
    asio::awaitable<Json> list_tools();
    asio::awaitable<std::string> check_dns_status();
    asio::awaitable<std::string> check_legal_status();
    asio::awaitable<Json> check_client_version();

    // The fetches behind list_cells(true), list_agents, check_dns_status and check_legal_status,
    // which throw where those give their plain result: NetworkError when the request fails,
    // its failure() telling why (refused, timed out, a reply over the size limit, ...);
    // std::runtime_error for a reply that cannot be read. fetch_cells stores what it got in
    // the cache as list_cells does; the status fetches print the reply as the queries do and
    // give "failed" for an empty one.
    asio::awaitable<Json> fetch_cells();
    asio::awaitable<Json> fetch_agents();
    asio::awaitable<std::string> fetch_dns_status();
    asio::awaitable<std::string> fetch_legal_status();

    // Transactions and streams. No cell_id means the cell itself.
    asio::awaitable<Json> activate_tx(Json data, std::optional<std::string> cell_id = std::nullopt);
    asio::awaitable<void> tx_response(std::string transmitter_id, Json data, std::string client_public_key_str);
    asio::awaitable<bool> stream(Json data, std::optional<std::string> cell_id = std::nullopt);

    // Live sync: the endless sequence of operations pushed to this cell.
    SyncSequence sync();

    // Onboarding.
    asio::awaitable<std::optional<std::string>> connect_cell(std::string mnemonic);
    asio::awaitable<std::optional<std::string>> create_community_cell();
    asio::awaitable<std::string> send_verification_email(std::string business_email, std::string business_name);
    asio::awaitable<std::optional<std::string>> verify_email(std::string business_email, std::string business_name,
                                                             std::string verification_code);

    // Administration.
    asio::awaitable<void> disconnect_cell();
    // Whether the network confirmed the deletion; the local files are removed only then.
    asio::awaitable<bool> delete_cell();
    asio::awaitable<void> delete_sub_cell(std::string cell_id);
    // The mnemonic and the reply's host (false when it has none), or nothing.
    asio::awaitable<std::optional<std::pair<std::string, Json>>> add_sub_cell(std::string name);
    asio::awaitable<std::string> verify_ownership(std::string challenge_value);
    asio::awaitable<std::string> approve_business(std::string business_name, std::string registration_number,
                                                  std::string registartion_country, std::string business_address,
                                                  std::optional<std::string> tax_number = std::nullopt);
    static std::string create_dns_challenge_value(std::string_view public_key_pem);
    static std::string base64url_encode(std::string_view data);

protected:
    explicit BaseClient(ClientConfig config);
};

// A cell's two secret files held in memory instead of read from the credentials folder:
// the text of .env and the PEM text of the private key, each absent when there is none.
// The views must stay valid while the cell is constructed, no longer.
struct CellSecrets {
    std::optional<std::string_view> env;
    std::optional<std::string_view> private_key_pem;
};

class Cell final : public BaseClient {
public:
    explicit Cell(ClientConfig config = ClientConfig{});
    // Built from secrets held in memory (an unlocked vault), so that the clear text never
    // touches a disk. The configured credentials folder still holds the directory cache.
    Cell(ClientConfig config, const CellSecrets& secrets);
    ~Cell() override;

    std::string cell_type;
    std::string mnemonic;

    std::map<std::string, std::string> _load_env();
    PKey _load_private_key() override;

    // Closes the HTTP session; the cell stays usable.
    asio::awaitable<void> close();

private:
    void _construct();

    // Set only while a cell is constructed from memory.
    const CellSecrets* _secrets = nullptr;
};

}  // namespace veltrane
