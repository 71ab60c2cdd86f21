#pragma once
// Cells for the tests of the exchanges with other cells: key pairs from fixed mnemonics,
// credentials folders, a client without keys, operations as the network pushes them, and the
// driving of coroutines on an io_context that keeps work of its own (an open WebSocket reads
// and pings in the background, so the io_context never runs out of work while it is open).

#include "tests/support/credential_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/crypto/crypto_manager.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

namespace veltrane::testing {

struct CellKeys {
    PKey private_key;
    std::string private_pem;
    std::string public_pem;
};

inline CellKeys cell_keys(const std::string& mnemonic) {
    auto derived = BaseClient::derive_keys_from_mnemonic(mnemonic);
    if (!derived) throw std::invalid_argument("not a valid mnemonic");
    return {std::move(derived->private_key), derived->private_pem, derived->public_pem};
}

// Three fixed identities.
inline const CellKeys& own_keys() {
    static const CellKeys keys = cell_keys("letter advice cage absurd amount doctor acoustic avoid letter advice cage above");
    return keys;
}
inline const CellKeys& target_keys() {
    static const CellKeys keys =
        cell_keys("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
    return keys;
}
inline const CellKeys& stranger_keys() {
    static const CellKeys keys = cell_keys("zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong");
    return keys;
}

// A credentials folder with the host in .env and, unless empty, the private key.
inline void write_credentials(const std::filesystem::path& dir, const std::string& host, const std::string& private_pem) {
    CredentialFiles files{{".env", "HOST=" + host + "\nTYPE=community\n"}};
    if (!private_pem.empty()) files.emplace("private_key.pem", private_pem);
    write_credential_files(dir, files);
}

// A client of the network that is not a Cell, without crypto manager.
class PlainClient final : public BaseClient {
public:
    explicit PlainClient(ClientConfig config) : BaseClient(std::move(config)) { host = "plain-cell"; }
    PKey _load_private_key() override { return nullptr; }
};

// An operation as the network pushes it: `data` holds the envelope of the object, sealed for
// the public key, beside the other members given.
inline std::string pushed_operation(const Json& sealed_object, Json data = Json::object(), Json top = Json::object(),
                                    const std::string& public_pem = own_keys().public_pem) {
    data["encrypted"] =
        CryptoManager().encrypt_with_ecdh_aesgcm(CryptoManager::load_public_key_from_pem(public_pem), sealed_object);
    top["data"] = std::move(data);
    return to_json_text(top);
}

// Runs the io_context until the future is ready, for at most `limit`.
template <class T>
T finish(boost::asio::io_context& io, std::future<T>& future, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the operation did not finish in time");
        io.run_one_for(std::chrono::milliseconds(20));
        if (io.stopped()) io.restart();
    }
    return future.get();
}

// Runs the io_context for a while, or until the test holds.
template <class Test>
bool run_until(boost::asio::io_context& io, Test test, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!test()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_one_for(std::chrono::milliseconds(20));
        if (io.stopped()) io.restart();
    }
    return true;
}

inline void run_for(boost::asio::io_context& io, std::chrono::milliseconds period) {
    run_until(io, [] { return false; }, period);
}

}  // namespace veltrane::testing
