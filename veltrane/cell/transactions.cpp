// Transactions and streams: the cell's sealed exchanges with other cells through the network.

#include "veltrane/cell/cell.hpp"
#include "veltrane/cell/url_path.hpp"
#include "veltrane/crypto/envelope.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/failure_result.hpp"
#include "veltrane/logging.hpp"
#include "veltrane/transport/network_client.hpp"
#include "veltrane/transport/websocket.hpp"

#include <chrono>
#include <stdexcept>

namespace veltrane {
namespace {

// How long a stream waits for the network's acknowledgement.
constexpr std::chrono::seconds acknowledgment_wait{2};

// The target's key from the directory, then a copy of the data (one level deep) whose
// public_key is the cell's own key, replaced where it stands or added last, sealed for it.
asio::awaitable<Json> seal_for_target(BaseClient& client, const Json& data, std::string cell_id) {
    // The key lookup and load run before the object check, so data that is not an object throws
    // only after the target's key was fetched.
    const std::string pem = co_await client._get_target_cell_public_key(cell_id);
    const PKey target_key = CryptoManager::load_public_key_from_pem(pem);
    std::string own_pem = client._crypto->get_public_key_pem();
    if (!data.is_object()) throw std::invalid_argument("data must be a JSON object");
    Json payload = data;
    // For example {"a":1,"public_key":"x"} is sealed as {"a":1,"public_key":<own PEM>}, so the
    // receiver always gets the sender's key, whatever the caller put there.
    payload["public_key"] = std::move(own_pem);
    co_return client._crypto->encrypt_with_ecdh_aesgcm(target_key, payload);
}

// Builds {"encrypted": envelope}, the shape that open_sync_operation looks for in a pushed
// operation's data member.
Json encrypted_member(Json envelope) {
    Json wrapper = Json::object();
    wrapper["encrypted"] = std::move(envelope);
    return wrapper;
}

// Waits for one message and logs what came of it.
asio::awaitable<void> log_acknowledgment(ws::Connection& connection) {
    // An empty result means the two-second wait expired; that is logged as a missing
    // acknowledgement, not as a failure.
    if (const auto ack = co_await connection.receive(acknowledgment_wait)) {
        log().debug("Server acknowledgment: {}", log_value(*ack));
    } else {
        log().debug("No immediate acknowledgment (data sent)");
    }
}

// The acknowledgment logged; the stream succeeds whatever it is.
asio::awaitable<void> read_acknowledgment(ws::Connection& connection) {
    // The same handler takes WebSocket errors and every other exception, so nothing escapes and a
    // failed read still counts as a sent stream.
    constexpr auto warn = [](const std::exception& e) { log().warn("Error reading acknowledgment: {}", e.what()); };
    co_await failure_as_result<ws::WebSocketError>([&connection] { return log_acknowledgment(connection); }, warn,
                                                   warn);
}

// Each stream opens its own connection, sends the one message, waits for the acknowledgement and
// then closes. A failure to open, send or close throws to push_stream.
asio::awaitable<bool> push(std::string url, std::string message, std::string cell_id, ws::Settings settings) {
    const auto connection = co_await ws::Connection::open(std::move(url), settings);
    co_await connection->send(std::move(message));
    log().info("Data streamed to {}", log_value(cell_id));
    co_await read_acknowledgment(*connection);
    co_await connection->close();
    co_return true;
}

// The stream's one message sent; its failures logged and false.
asio::awaitable<bool> push_stream(std::string url, std::string message, std::string cell_id, ws::Settings settings) {
    // The lambda moves url, message and cell_id out of this frame, so it can run only once. Any
    // caught failure gives false.
    co_return co_await failure_as_result<ws::WebSocketError>(
        [&] { return push(std::move(url), std::move(message), std::move(cell_id), settings); },
        [](const ws::WebSocketError& e) { log().error("WebSocket error during stream: {}", e.what()); },
        [](const std::exception& e) { log().error("Error during stream: {}", e.what()); }, false);
}

}  // namespace

asio::awaitable<Json> BaseClient::activate_tx(Json data, std::optional<std::string> cell_id) {
    // Checked before any network call, so a client without crypto fails without a directory
    // lookup.
    if (!_crypto) throw EncryptionError("Crypto manager not initialized");
    // Only a missing id means the cell itself; an empty one is used as given.
    const std::string target = cell_id ? *cell_id : host;
    Json body = Json::object();
    body["cell"] = to_dict().to_json();
    body["data"] = encrypted_member(co_await seal_for_target(*this, data, target));

    // The target goes through path_segment, so an id such as "a/b" is sent as "a%2Fb" and stays
    // one path segment.
    Json reply =
        co_await _network_client->post_request("https://" + network + "/api/activate_tx/" + path_segment(target), std::move(body));
    // A reply that is empty, not an object or without a response member is returned whole, not
    // turned into an error.
    if (counts_as_empty(reply) || !reply.is_object() || !reply.contains("response")) {
        log().warn("Unexpected or missing response");
        co_return reply;
    }
    Json& response = reply["response"];
    // Only an object holding ciphertext counts as sealed. A decryption failure gives a default
    // Json, while any other exception from open_envelope propagates.
    if (response.is_object() && response.contains("ciphertext")) {
        try {
            co_return open_envelope(*_crypto, response);
        } catch (const EncryptionError&) {
            log().error("Failed to decrypt response");
        }
        co_return Json();
    }
    log().debug("Received unencrypted response");
    // Moves the member out of reply, which is dropped on return.
    co_return std::move(response);
}

// Unlike activate_tx, the data is sealed as given, with no public_key added, and the post's reply
// is ignored.
asio::awaitable<void> BaseClient::tx_response(std::string transmitter_id, Json data, std::string client_public_key_str) {
    if (!_crypto) throw EncryptionError("Crypto manager not initialized");
    if (client_public_key_str.empty()) throw std::invalid_argument("client_public_key_str is required");
    // The key is loaded before anything is sent, so a PEM that fails to load stops the call before
    // the post.
    const PKey transmitter_key = CryptoManager::load_public_key_from_pem(client_public_key_str);
    Json body = Json::object();
    body["data"] = _crypto->encrypt_with_ecdh_aesgcm(transmitter_key, data);
    body["cell"] = to_dict().to_json();
    co_await _network_client->post_request("https://" + network + "/api/tx_response/" + path_segment(transmitter_id),
                                           std::move(body));
    log().info("Response sent to transmitter {}", log_value(transmitter_id));
}

asio::awaitable<bool> BaseClient::stream(Json data, std::optional<std::string> cell_id) {
    // All three checks run before the target's key is fetched, so a client that is not a Cell
    // never reaches the network.
    if (dynamic_cast<const Cell*>(this) == nullptr) throw std::invalid_argument("stream must be called from a Cell instance");
    if (host.empty()) throw std::invalid_argument("host is required for Cell stream");
    if (!_crypto) throw EncryptionError("Crypto manager not initialized");
    // As in activate_tx, only a missing cell_id targets this cell's own host.
    const std::string target = cell_id ? *cell_id : host;
    Json wrapped = encrypted_member(co_await seal_for_target(*this, data, target));
    // The body is the cell's own record with data set to the sealed wrapper; the target travels
    // only in the URL.
    Json message = to_dict().to_json();
    message["data"] = std::move(wrapped);
    // Connection and send failures come back as false, but errors from sealing above still throw.
    co_return co_await push_stream("wss://" + network + "/stream/" + path_segment(target), to_json_text(message), target,
                                   ws::settings_for(config));
}

}  // namespace veltrane
