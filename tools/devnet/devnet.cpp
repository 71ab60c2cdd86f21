/*
 * Serves a local network over HTTPS and WebSocket on one io_context. Impl::route maps each /api/
 * request to a handler after checking the signed cell record the request carries against the keys
 * kept in the store, and the handler answers from the store or updates it. Transactions travel as
 * operations: activate_tx and stream hand them to the target cell's /sync/ connection, or queue
 * them in the store until that cell connects. activate_tx then waits on a timer for the matching
 * tx_response. stop() posts the shutdown onto the io_context, and the destructor drains what is
 * left there.
 */
#include "tools/devnet/devnet.hpp"

#include "tools/devnet/certificates.hpp"
#include "tools/devnet/request_body.hpp"
#include "tools/devnet/server_core.hpp"
#include "tools/devnet/store.hpp"
#include "veltrane/base64.hpp"
#include "veltrane/config.hpp"
#include "veltrane/crypto/openssl_handles.hpp"
#include "veltrane/crypto/signature.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>

namespace veltrane::devnet {

namespace {

// Completion token that returns the error code in a tuple instead of throwing, so a cancelled
// timer wait in activate_tx resumes normally.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t max_pem_length = 2048;
constexpr std::size_t max_text_length = 512;
// Caps on transactions waiting in pending and on unexpired e-mail codes; past them, requests get
// 503 and 429.
constexpr std::size_t max_pending_answers = 1000;
constexpr std::size_t max_email_codes = 1000;
// A verification code lasts 900 s after it is issued, and five wrong guesses remove it (see
// verify_email).
constexpr std::int64_t email_code_lifetime = 900;
constexpr int email_code_attempts = 5;
// How long a WebSocket client has to send its first, authenticating message before on_websocket
// gives up on it.
constexpr auto first_message_wait = std::chrono::seconds(10);

// A P-256 public key from SubjectPublicKeyInfo PEM, or an empty handle.
PKey parse_p256_public_key(const std::string& pem) {
    // An empty or oversized PEM is refused before OpenSSL parses it. After parsing, the key must
    // be EC and the group OpenSSL reports must be P-256 under either of its two names.
    if (pem.empty() || pem.size() > max_pem_length) return nullptr;
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    PKey key = adopt_pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    openssl_error_text();
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &length) != 1) return nullptr;
    if (std::string_view(group) != "prime256v1" && std::string_view(group) != "P-256") return nullptr;
    return key;
}

// Two hex digits per byte, high nibble first, so random_hex(5) gives 10 characters. Throws when
// OpenSSL cannot produce random bytes.
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        throw std::runtime_error("no randomness");
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Four random bytes form a 32-bit number, which is reduced mod 1,000,000 and left-padded with
// zeros: n = 4200000042 gives 42 and so "000042".
std::string random_code() {
    unsigned char raw[4];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no randomness");
    const std::uint32_t n = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) | (std::uint32_t{raw[2]} << 8) | raw[3];
    std::string code = std::to_string(n % 1000000);
    return std::string(6 - code.size(), '0') + code;
}

// Unpadded base64url of the 32-byte SHA-256 digest (43 characters), or an empty string if hashing
// fails.
std::string sha256_base64url(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Removes every "::cell" from a host: "acme.com::cell" gives "acme.com", and
// "ann-1a2b3c.acme.com::cell" gives "ann-1a2b3c.acme.com".
std::string domain_of(std::string host) {
    const std::string suffix = "::cell";
    for (auto at = host.find(suffix); at != std::string::npos; at = host.find(suffix)) host.erase(at, suffix.size());
    return host;
}

// A text member of a JSON object, present, non-empty and not too long.
std::optional<std::string> text_member(const Json& object, const char* name, std::size_t limit = max_text_length) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty() || text.size() > limit) return std::nullopt;
    return text;
}

// Rejects control bytes and DEL; bytes at or above 0x80 pass, so UTF-8 names are kept.
bool printable(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool valid_email(const std::string& email) {
    const auto at = email.find('@');
    if (email.size() > 254 || at == 0 || at == std::string::npos || at + 1 >= email.size()) return false;
    if (email.find('@', at + 1) != std::string::npos) return false;
    for (unsigned char c : email) {
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\') return false;
    }
    return email.find('.', at) != std::string::npos;
}

// Letters, digits and "-" from a name, lower case, for a sub cell's host.
std::string slug(const std::string& name) {
    // A run of other characters becomes one "-". Leading ones are skipped, trailing ones are
    // trimmed, and output stops at 24 characters: "Ann  O'Neil!" gives "ann-o-neil". A name with
    // no letters or digits gives "member".
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
        else if (!out.empty() && out.back() != '-') out += '-';
        if (out.size() >= 24) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "member" : out;
}

// Agent ids are 1 to 64 characters, each a letter, a digit, "-", "_" or ".".
bool valid_agent_id(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id) {
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// The sealed payload {"encrypted": SealedEnvelope}, checked for its shape only.
bool is_sealed_envelope(const Json& envelope) {
    // The ciphertext may be up to 4 MiB (4 << 20 bytes); nonce and ephemeralPublicKey use the
    // default 512-byte limit. Nothing is decoded here.
    return envelope.is_object() && text_member(envelope, "ciphertext", 4 << 20) && text_member(envelope, "nonce") &&
           text_member(envelope, "ephemeralPublicKey");
}

bool is_sealed_payload(const Json& data) {
    return data.is_object() && data.contains("encrypted") && is_sealed_envelope(data["encrypted"]);
}

// A path segment with its %XX escapes decoded; nothing for a bad escape or a decoded "/" or
// control character.
std::optional<std::string> decode_segment(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both characters after "%" must be hex digits within the text. "a%20b" gives "a b", while
        // "%4" and a trailing "%" give nothing.
        if (c == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                return std::nullopt;
            }
            c = static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        // Applies to decoded and literal characters alike, so "%2F" and a raw "/" both give
        // nothing and the result never holds a separator or control character.
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        out += c;
    }
    return out;
}

// Every successful JSON reply is built here with status 200. Several handlers also report refusals
// this way, with "success" or "status" set to "False" in the body.
HttpReply ok(const Json& body) { return HttpReply{200, to_json_text(body)}; }

}  // namespace

std::filesystem::path default_data_folder() { return user_data_folder("veltrane-devnet"); }

// Holds all server state. The handlers given to ServerCore capture a reference to it, which stays
// valid because Devnet owns it through a unique_ptr.
struct Devnet::Impl {
    // One activate_tx waiting for its answer: the cell it went to, the answer once tx_response
    // brings it, and the timer whose expiry or cancellation wakes the waiting request.
    struct Pending {
        std::string target;
        std::optional<Json> answer;
        std::unique_ptr<asio::steady_timer> timer;
    };

    // Either the cell whose record checked out, or the reason why not.
    struct Checked {
        std::optional<CellRow> cell;
        std::string error;
    };

    DevnetOptions options;
    std::shared_ptr<spdlog::logger> log = make_logger("veltrane-devnet");
    ServerIdentity identity;
    std::unique_ptr<Store> store;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::unique_ptr<ServerCore> core;

    // Only the newest sync connection per host is kept; sync drops an older one when a new one
    // arrives.
    std::map<std::string, std::shared_ptr<WebSocketConnection>> synced;  // host -> its sync connection
    // The signature and message joined by a newline, the exact text check_record compares when a
    // reconnection sends an old record again.
    std::map<std::string, std::string> sync_records;  // host -> the last sync record accepted
    // Entries exist only while activate_tx waits. The shared_ptr lets the waiting coroutine keep
    // its Pending after the entry is erased.
    std::map<std::string, std::shared_ptr<Pending>> pending;  // transmitter id -> awaited answer
    // Set by the first shut_down, so later calls return at once and run() starts counting down.
    bool stopping = false;

    // All protocol times are whole seconds from options.clock, which the constructor defaults to
    // std::time.
    std::int64_t now() const { return options.clock(); }

    // ---- authentication ----

    Checked check_record(const std::string& host, const std::string& signature, const std::string& message,
                         bool reconnect_allowed = false) {
        // The message must be exactly "host=<host>;timestamp=<1 to 12 digits>". For host
        // "acme.com::cell", the message "host=acme.com::cell;timestamp=1234" gives time 1234, and
        // any extra character fails.
        if (host.empty() || host.size() > max_text_length) return {std::nullopt, "missing host"};
        const std::string prefix = "host=" + host + ";timestamp=";
        if (message.compare(0, prefix.size(), prefix) != 0 || message.size() == prefix.size() ||
            message.size() > prefix.size() + 12) {
            return {std::nullopt, "message does not name the host and a time"};
        }
        std::int64_t time = 0;
        for (std::size_t i = prefix.size(); i < message.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(message[i]))) return {std::nullopt, "malformed message time"};
            time = time * 10 + (message[i] - '0');
        }
        // The signature is verified with the P-256 key stored for the cell, so an unknown cell, or
        // a stored key that no longer parses, fails here.
        auto cell = store->cell(host);
        if (!cell) return {std::nullopt, "unknown cell"};
        const PKey key = parse_p256_public_key(cell->public_key);
        if (!key || signature.empty() || !ecdsa_verify_base64(key, message, signature)) {
            return {std::nullopt, "bad signature"};
        }
        // A time more than time_window seconds from now, in either direction, is refused unless
        // reconnect_allowed is set and the record equals, character for character, the last sync
        // record accepted for this host.
        const auto skew = std::llabs(now() - time);
        if (skew > options.time_window.count()) {
            // The sync sequence sends the record it made at its start on every reconnection.
            const auto known = sync_records.find(host);
            if (!reconnect_allowed || known == sync_records.end() || known->second != signature + "\n" + message) {
                return {std::nullopt, "message time out of range"};
            }
        }
        return {std::move(cell), {}};
    }

    // For routes whose body carries the authentication record as an object under "cell".
    Checked check_cell_member(const Json& body) {
        if (!body.contains("cell") || !body["cell"].is_object()) return {std::nullopt, "missing cell record"};
        return check_flat(body["cell"]);
    }

    // For routes whose body is itself the record, with host, message and signed_message at the top
    // level. A missing or non-string signature becomes empty, which check_record rejects as a bad
    // signature.
    Checked check_flat(const Json& record) {
        const auto host = text_member(record, "host");
        const auto message = text_member(record, "message");
        const auto signature = record.is_object() && record.contains("signed_message") && record["signed_message"].is_string()
                                   ? record["signed_message"].get<std::string>()
                                   : std::string();
        if (!host || !message) return {std::nullopt, "incomplete authentication record"};
        return check_record(*host, signature, *message);
    }

    // ---- delivery ----

    // Hands an operation to the cell's sync connection, or queues it. False when the queue is full.
    bool deliver(const std::string& host, const Json& operation) {
        // A connection is used only while it is still open. Otherwise the operation goes to the
        // store's queue, bounded by options.queue_limit, and sync sends it when the cell connects.
        std::string text = to_json_text(operation);
        if (const auto it = synced.find(host); it != synced.end() && it->second->open()) {
            it->second->send(std::move(text));
            return true;
        }
        return store->queue_operation(host, text, options.queue_limit);
    }

    bool online(const std::string& host) const {
        const auto it = synced.find(host);
        return it != synced.end() && it->second->open();
    }

    // ---- HTTP ----

    asio::awaitable<HttpReply> on_http(HttpRequest request) {
        // The query string is dropped before routing, so "/api/list_cells?x=1" routes as
        // "/api/list_cells".
        std::string path(request.target());
        path = path.substr(0, path.find('?'));
        const std::string method(request.method_string());
        HttpReply reply;
        // Any exception from a handler becomes a 500 with a fixed message; the detail reaches only
        // the log.
        try {
            reply = co_await route(method, path, request.body());
        } catch (const std::exception& e) {
            log->error("{} {} failed: {}", method, path, e.what());
            reply = ServerCore::error(500, "internal error");
        }
        log->info("{} {} {}", method, path, reply.status);
        co_return reply;
    }

    asio::awaitable<HttpReply> route(const std::string& method, const std::string& path, const std::string& text) {
        const std::string api = "/api/";
        if (path.compare(0, api.size(), api) != 0) co_return ServerCore::error(404, "unknown route");
        std::string name = path.substr(api.size());
        std::string id;
        // Only activate_tx and tx_response take a second segment, the target cell or the
        // transmitter id. "/api/activate_tx/acme.com%3A%3Acell" gives name "activate_tx" and id
        // "acme.com::cell". Any other name with a slash, an empty id or an id over 512 bytes gets
        // 404.
        if (const auto slash = name.find('/'); slash != std::string::npos) {
            const auto decoded = decode_segment(name.substr(slash + 1));
            if (!decoded) co_return ServerCore::error(404, "unknown route");
            id = *decoded;
            name.resize(slash);
            if (name != "activate_tx" && name != "tx_response") co_return ServerCore::error(404, "unknown route");
            if (id.empty() || id.size() > max_text_length || id.find('/') != std::string::npos) {
                co_return ServerCore::error(404, "unknown route");
            }
        }
        // The HTTP method each route allows. An unknown name gets 404, and a known name with
        // another method gets 405 naming the right one.
        static const std::map<std::string, std::string> methods{
            {"list_cells", "POST"},        {"list_agents", "POST"},
            {"list_tools", "POST"},        {"check_dns_status", "POST"},
            {"check_legal_status", "POST"}, {"check_client_version", "POST"},
            {"activate_tx", "POST"},       {"tx_response", "POST"},
            {"connect_cell", "POST"},      {"create_community_cell", "POST"},
            {"send_verification_email", "POST"}, {"verify_email", "POST"},
            {"delete_cell", "DELETE"},     {"delete_sub_cell", "DELETE"},
            {"create_sub_cell", "POST"},   {"verify_ownership", "POST"},
            {"approve_business_request", "POST"}, {"register_agent", "POST"},
        };
        const auto known = methods.find(name);
        if (known == methods.end()) co_return ServerCore::error(404, "unknown route");
        if (known->second != method) co_return ServerCore::error(405, "use " + known->second);
        // The body is parsed only once the route and method are known. It must be a JSON object
        // within read_request_object's nesting limit.
        RequestObject read = read_request_object(text);
        switch (read.problem) {
            case RequestProblem::none: break;
            case RequestProblem::too_deep: co_return ServerCore::error(400, "request body nests too deeply");
            case RequestProblem::not_json: co_return ServerCore::error(400, "request body is not valid JSON");
            case RequestProblem::not_object: co_return ServerCore::error(400, "request body must be a JSON object");
        }
        Json body = std::move(read.object);

        // These routes check credentials themselves (activate_tx and tx_response) or take none,
        // since they create or look up a cell from a bare public key or an e-mail.
        if (name == "activate_tx") co_return co_await activate_tx(std::move(body), id);
        if (name == "tx_response") co_return tx_response(body, id);
        if (name == "connect_cell") co_return connect_cell(body);
        if (name == "create_community_cell") co_return create_community_cell(body);
        if (name == "send_verification_email") co_return send_verification_email(body);
        if (name == "verify_email") co_return verify_email(body);

        // Everything else is signed by a registered cell: in "cell" or spread into the body.
        const bool flat = name == "delete_cell" || name == "delete_sub_cell" || name == "create_sub_cell" ||
                          name == "verify_ownership" || name == "approve_business_request" || name == "register_agent";
        const Checked checked = flat ? check_flat(body) : check_cell_member(body);
        if (!checked.cell) co_return ServerCore::error(401, checked.error);
        const CellRow& cell = *checked.cell;

        if (name == "list_cells") co_return list_cells();
        if (name == "list_agents") co_return list_agents();
        if (name == "list_tools") co_return ok(Json{{"Tools", Json::array()}});
        // Statuses here are the strings "True" and "False", not JSON booleans, as in the other
        // replies.
        if (name == "check_dns_status") co_return ok(Json{{"status", cell.dns ? "True" : "False"}});
        if (name == "check_legal_status") co_return ok(Json{{"status", cell.legal ? "True" : "False"}});
        if (name == "check_client_version") co_return ok(Json{{"version", options.client_version}});
        if (name == "delete_cell") co_return delete_cell(cell);
        if (name == "delete_sub_cell") co_return delete_sub_cell(cell, body);
        if (name == "create_sub_cell") co_return create_sub_cell(cell, body);
        if (name == "verify_ownership") co_return verify_ownership(cell, body);
        if (name == "approve_business_request") co_return approve_business(cell, body);
        // register_agent is the only name that reaches this point.
        co_return register_agent(cell, body);
    }

    // Lists every cell with its key, type and flags, for any caller whose record checked out.
    HttpReply list_cells() {
        Json cells = Json::array();
        for (const auto& c : store->cells()) {
            cells.push_back(Json{{"cell_id", c.host}, {"public_key", c.public_key}, {"operator", c.op},
                                 {"cell_type", c.cell_type}, {"dns", c.dns}, {"legal", c.legal}});
        }
        return ok(Json{{"Cells", std::move(cells)}});
    }

    HttpReply list_agents() {
        Json agents = Json::array();
        for (const auto& a : store->agents()) {
            agents.push_back(Json{{"agent_id", a.agent_id}, {"config", a.config}, {"creator", a.creator}, {"author", a.author}});
        }
        return ok(Json{{"Agents", std::move(agents)}});
    }

    // Checks run in this order: the sender's record, the payload shape, the target's existence,
    // the target being online, then the in-flight cap. Offline targets and late answers get a 200
    // with an error inside "response".
    asio::awaitable<HttpReply> activate_tx(Json body, std::string target) {
        const Checked checked = check_cell_member(body);
        if (!checked.cell) co_return ServerCore::error(401, checked.error);
        if (!body.contains("data") || !is_sealed_payload(body["data"])) {
            co_return ServerCore::error(400, "data must hold the sealed payload in \"encrypted\"");
        }
        if (!store->cell(target)) co_return ServerCore::error(404, "unknown cell " + target);
        if (!online(target)) co_return ok(Json{{"response", {{"error", "cell " + target + " is offline"}}}});
        if (pending.size() >= max_pending_answers) co_return ServerCore::error(503, "too many transactions in flight");

        // The id the target must put in its tx_response URL: "tx-" followed by 24 hex characters.
        const std::string transmitter_id = "tx-" + random_hex(12);
        auto wait = std::make_shared<Pending>();
        wait->target = target;
        // options.answer_wait bounds the wait. tx_response cancels the timer early, and shut_down
        // cancels every timer.
        wait->timer = std::make_unique<asio::steady_timer>(io, options.answer_wait);
        pending[transmitter_id] = wait;
        // online was checked above with no suspension since, so deliver sends straight to the
        // connection here.
        deliver(target, Json{{"operation", "activate_tx"}, {"transmitter_id", transmitter_id},
                             {"from", checked.cell->host}, {"to", target}, {"timestamp", now()},
                             {"data", std::move(body["data"])}});
        // With use_tuple, a cancelled wait returns an error code instead of throwing, so both
        // expiry and cancellation resume here; whether answer is set tells them apart.
        co_await wait->timer->async_wait(use_tuple);
        // The local shared_ptr keeps the Pending alive after its map entry is erased.
        pending.erase(transmitter_id);
        if (!wait->answer) {
            co_return ok(Json{{"response", {{"error", "cell " + target + " did not answer in time"}}}});
        }
        co_return ok(Json{{"response", std::move(*wait->answer)}});
    }

    // Only the cell the transaction went to may answer, and only once. A second answer, an unknown
    // id or an id whose wait has ended gets 404.
    HttpReply tx_response(const Json& body, const std::string& transmitter_id) {
        const Checked checked = check_cell_member(body);
        if (!checked.cell) return ServerCore::error(401, checked.error);
        if (!body.contains("data") || !is_sealed_envelope(body["data"])) {
            return ServerCore::error(400, "data must be a sealed envelope");
        }
        const auto it = pending.find(transmitter_id);
        if (it == pending.end() || it->second->answer) return ServerCore::error(404, "no transaction awaits this answer");
        if (it->second->target != checked.cell->host) return ServerCore::error(403, "the transaction went to another cell");
        // The answer is stored before the timer is cancelled, so the waking activate_tx finds it.
        it->second->answer = body["data"];
        it->second->timer->cancel();
        return ok(Json{{"status", "True"}});
    }

    // Finds the cell registered for a public key, proved by signing
    // "public_key=<PEM>;timestamp=<digits>" with that key. The message limit is the PEM limit plus
    // 64 bytes, to make room for the prefix and the time.
    HttpReply connect_cell(const Json& body) {
        const auto public_key = text_member(body, "public_key", max_pem_length);
        const auto message = text_member(body, "message", max_pem_length + 64);
        const auto signature = text_member(body, "signed_message");
        if (!public_key || !message) return ServerCore::error(400, "public_key and message are required");
        const PKey key = parse_p256_public_key(*public_key);
        if (!key) return ServerCore::error(400, "public_key is not a P-256 public key");
        const std::string prefix = "public_key=" + *public_key + ";timestamp=";
        if (message->compare(0, prefix.size(), prefix) != 0 || message->size() == prefix.size() ||
            message->size() > prefix.size() + 12) {
            return ServerCore::error(401, "message does not name the public key and a time");
        }
        std::int64_t time = 0;
        for (std::size_t i = prefix.size(); i < message->size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>((*message)[i]))) return ServerCore::error(401, "malformed message time");
            time = time * 10 + ((*message)[i] - '0');
        }
        // The signature is checked before the time. The time uses the same window as check_record,
        // with no reconnection exception.
        if (!signature || !ecdsa_verify_base64(key, *message, *signature)) return ServerCore::error(401, "bad signature");
        if (std::llabs(now() - time) > options.time_window.count()) return ServerCore::error(401, "message time out of range");
        const auto cell = store->cell_by_key(*public_key);
        if (!cell) return ServerCore::error(404, "no cell is registered with this public key");
        return ok(Json{{"host", cell->host}, {"cell_type", cell->cell_type}, {"operator", cell->op}});
    }

    HttpReply create_community_cell(const Json& body) {
        const auto public_key = text_member(body, "public_key", max_pem_length);
        if (!public_key || !parse_p256_public_key(*public_key)) {
            return ServerCore::error(400, "public_key is not a P-256 public key");
        }
        // Hosts are "community-" plus 10 hex characters plus "::cell", with no parent and both
        // flags at 0.
        CellRow cell{"community-" + random_hex(5) + "::cell", *public_key, "community", "Community", "", 0, 0};
        // A refusal from add_cell is a 200 reply with success "False".
        if (!store->add_cell(cell)) return ok(Json{{"success", "False"}, {"error", "this public key is registered"}});
        log->info("Created community cell {}", cell.host);
        return ok(Json{{"success", "True"}, {"host", cell.host}});
    }

    HttpReply send_verification_email(const Json& body) {
        const auto email = text_member(body, "business_email", 254);
        const auto name = text_member(body, "business_name", 200);
        if (!email || !valid_email(*email)) return ok(Json{{"success", "False"}, {"error", "not an e-mail address"}});
        if (!name || !printable(*name)) return ok(Json{{"success", "False"}, {"error", "business_name is required"}});
        // Expired codes are cleared first so they do not count toward the cap. An address that
        // already has a code may get a new one even at the cap.
        store->delete_expired_email_codes(now());
        if (!store->email_code(*email) && store->email_code_count() >= max_email_codes) {
            return ServerCore::error(429, "too many pending verifications");
        }
        // Each issued code starts with zero failed attempts and expires email_code_lifetime
        // seconds from now.
        const EmailCode code{*email, *name, random_code(), now() + email_code_lifetime, 0};
        store->put_email_code(code);
        // There is no mail server: the code goes to the log and to the mailbox file.
        log->info("Verification code for {} ({}): {}", *email, *name, code.code);
        write_mail(*email, *name, code.code);
        return ok(Json{{"success", "True"}});
    }

    void write_mail(const std::string& email, const std::string& name, const std::string& code) {
        const auto file = options.data_folder / "mailbox.txt";
        // Appends to the mailbox, creating it owner-only. A failure is logged and the request
        // still succeeds, because the code is in the log as well.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            log->error("Cannot write {}", file.string());
            return;
        }
        // The stamp comes from options.clock and is formatted in UTC.
        const std::time_t t = static_cast<std::time_t>(now());
        char stamp[32];
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &tm);
        const std::string text = std::string(stamp) + "  To: " + email + "  (" + name + ")  Verification code: " + code + "\n";
        const auto written = ::write(fd, text.data(), text.size());
        if (written != static_cast<ssize_t>(text.size())) log->error("Cannot write {}", file.string());
        ::fsync(fd);
        ::close(fd);
    }

    HttpReply verify_email(const Json& body) {
        const auto public_key = text_member(body, "public_key", max_pem_length);
        const auto email = text_member(body, "business_email", 254);
        const auto domain = text_member(body, "business_domain", 253);
        const auto code = text_member(body, "verification_code", 32);
        const auto company = text_member(body, "company_name", 200);
        // A bad key gets a 400; every later failure is a 200 with success "False".
        if (!public_key || !parse_p256_public_key(*public_key)) {
            return ServerCore::error(400, "public_key is not a P-256 public key");
        }
        if (!email || !domain || !code || !company) {
            return ok(Json{{"success", "False"}, {"error", "business_email, business_domain, verification_code and company_name are required"}});
        }
        const auto pending_code = store->email_code(*email);
        // An expired code is treated as no code at all.
        if (!pending_code || pending_code->expires <= now()) {
            return ok(Json{{"success", "False"}, {"error", "no verification is pending for this address"}});
        }
        if (pending_code->code != *code) {
            // With five attempts allowed, wrong guesses one to four are counted and the fifth
            // deletes the code, since attempts 4 + 1 >= 5.
            if (pending_code->attempts + 1 >= email_code_attempts) store->delete_email_code(*email);
            else store->count_email_attempt(*email);
            return ok(Json{{"success", "False"}, {"error", "wrong verification code"}});
        }
        if (email->substr(email->find('@') + 1) != *domain) {
            return ok(Json{{"success", "False"}, {"error", "business_domain is not the address's domain"}});
        }
        // A business cell's host is its domain plus "::cell". The code is deleted only once the
        // cell exists, so a refused add leaves the code in place.
        CellRow cell{*domain + "::cell", *public_key, "business", *company, "", 0, 0};
        if (!store->add_cell(cell)) {
            return ok(Json{{"success", "False"}, {"error", "a cell for this domain or key exists"}});
        }
        store->delete_email_code(*email);
        log->info("Created business cell {}", cell.host);
        return ok(Json{{"success", "True"}, {"host", cell.host}});
    }

    // Dropping the sync connection and forgetting its record means a later reconnection for this
    // host must pass the time window again.
    HttpReply delete_cell(const CellRow& cell) {
        store->delete_cell(cell.host);
        if (const auto it = synced.find(cell.host); it != synced.end()) it->second->drop();
        sync_records.erase(cell.host);
        log->info("Deleted cell {}", cell.host);
        return ok(Json{{"status", "True"}});
    }

    HttpReply delete_sub_cell(const CellRow& cell, const Json& body) {
        const auto member = text_member(body, "member_cell");
        const auto sub = member ? store->cell(*member) : std::nullopt;
        // Only the parent may delete a sub cell. A missing member_cell, an unknown host or a
        // different parent all give the same 404.
        if (!sub || sub->parent != cell.host) return ServerCore::error(404, "no such sub cell of this cell");
        return delete_cell(*sub);
    }

    HttpReply create_sub_cell(const CellRow& cell, const Json& body) {
        // Sub cells stay one level deep.
        if (!cell.parent.empty()) return ServerCore::error(403, "a sub cell cannot have sub cells");
        const auto public_key = text_member(body, "employee_public_key", max_pem_length);
        const auto name = text_member(body, "employee_name", 100);
        if (!public_key || !parse_p256_public_key(*public_key)) {
            return ServerCore::error(400, "employee_public_key is not a P-256 public key");
        }
        if (!name || !printable(*name)) return ServerCore::error(400, "employee_name is required");
        // The host is the slug of the name, "-", 6 hex characters, ".", the parent's domain, then
        // "::cell". For parent "acme.com::cell" and name "Ann Lee" this gives something like
        // "ann-lee-1a2b3c.acme.com::cell".
        CellRow sub{slug(*name) + "-" + random_hex(3) + "." + domain_of(cell.host) + "::cell", *public_key, "sub", *name,
                    cell.host, 0, 0};
        if (!store->add_cell(sub)) return ServerCore::error(409, "this public key is registered");
        log->info("Created sub cell {} of {}", sub.host, cell.host);
        return ok(Json{{"success", "True"}, {"host", sub.host}});
    }

    HttpReply verify_ownership(const CellRow& cell, const Json& body) {
        const auto challenge = text_member(body, "challenge_value");
        const auto domain = text_member(body, "domain");
        if (!challenge || !domain) return ok(Json{{"status", "False"}, {"error", "challenge_value and domain are required"}});
        if (*domain != domain_of(cell.host)) return ok(Json{{"status", "False"}, {"error", "domain is not this cell's"}});
        // The expected challenge is the digest from sha256_base64url of the cell's public key PEM
        // exactly as stored.
        if (*challenge != sha256_base64url(cell.public_key)) {
            return ok(Json{{"status", "False"}, {"error", "challenge value does not match"}});
        }
        store->set_dns(cell.host, 1);
        return ok(Json{{"status", "True"}});
    }

    HttpReply approve_business(const CellRow& cell, const Json& body) {
        // Each field must be a non-empty string of at most 512 bytes; the names are matched as
        // written.
        for (const char* field : {"business_name", "registartion_number", "registartion_country", "business_address",
                                  "tax_number", "domain"}) {
            if (!text_member(body, field)) return ok(Json{{"success", "False"}, {"error", std::string(field) + " is required"}});
        }
        // text_member above has already made sure domain is a string.
        if (body["domain"].get<std::string>() != domain_of(cell.host)) {
            return ok(Json{{"success", "False"}, {"error", "domain is not this cell's"}});
        }
        store->set_legal(cell.host, 1);
        return ok(Json{{"success", "True"}});
    }

    HttpReply register_agent(const CellRow& cell, const Json& body) {
        if (!body.contains("config") || !body["config"].is_object()) return ServerCore::error(400, "config must be an object");
        const Json& config = body["config"];
        const Json meta = config.contains("agent_meta") ? config["agent_meta"] : Json();
        const auto agent_id = text_member(meta, "agent_id", 64);
        if (!agent_id || !valid_agent_id(*agent_id)) return ServerCore::error(400, "config.agent_meta.agent_id is required");
        if (!config.contains("legals") || !config["legals"].is_object()) return ServerCore::error(400, "config.legals is required");
        const auto author = text_member(body, "author", 200);
        // An agent id belongs to the cell that first registered it; only that cell gets past this
        // check to put_agent the same id again.
        if (const auto existing = store->agent(*agent_id); existing && existing->creator != cell.host) {
            return ServerCore::error(409, "agent id taken by another cell");
        }
        // author falls back to the cell's operator name when it is absent or invalid. The config
        // is kept as JSON text.
        store->put_agent(AgentRow{*agent_id, cell.host, author.value_or(cell.op), to_json_text(config)});
        log->info("Registered agent {} of {}", *agent_id, cell.host);
        return ok(Json{{"success", "True"}, {"agent_id", *agent_id}});
    }

    // ---- WebSocket ----

    asio::awaitable<void> refuse(std::shared_ptr<WebSocketConnection> socket, std::string why) {
        // The reason reaches the client twice: as a JSON error message and as the close reason,
        // sent with the policy-error close code.
        log->warn("WebSocket refused: {}", why);
        socket->send(to_json_text(Json{{"error", why}}));
        co_await socket->close(static_cast<unsigned short>(boost::beast::websocket::close_code::policy_error), why);
    }

    asio::awaitable<void> on_websocket(std::shared_ptr<WebSocketConnection> socket, std::string path) {
        const std::string sync_prefix = "/sync/";
        const std::string stream_prefix = "/stream/";
        // There are two routes: "/sync/<host>" for a cell's own operation feed and
        // "/stream/<target>" for a one-shot delivery. The segment after the prefix is
        // percent-decoded.
        const bool is_sync = path.compare(0, sync_prefix.size(), sync_prefix) == 0;
        const bool is_stream = path.compare(0, stream_prefix.size(), stream_prefix) == 0;
        if (!is_sync && !is_stream) {
            co_await refuse(socket, "unknown route");
            co_return;
        }
        const auto decoded = decode_segment(path.substr((is_sync ? sync_prefix : stream_prefix).size()));
        if (!decoded || decoded->empty()) {
            co_await refuse(socket, "unknown route");
            co_return;
        }
        const std::string name = *decoded;
        // A client that closes, or sends nothing within first_message_wait, gets no refusal
        // message.
        const auto first = co_await socket->read(first_message_wait);
        if (!first) co_return;
        RequestObject read = read_request_object(*first);
        if (read.problem == RequestProblem::too_deep) {
            co_await refuse(socket, "message nests too deeply");
            co_return;
        }
        if (read.problem != RequestProblem::none) {
            co_await refuse(socket, "first message is not a JSON object");
            co_return;
        }
        if (is_sync) co_await sync(socket, name, std::move(read.object));
        else co_await stream(socket, name, std::move(read.object));
    }

    asio::awaitable<void> sync(std::shared_ptr<WebSocketConnection> socket, std::string host, Json record) {
        const auto record_host = text_member(record, "host");
        const auto message = text_member(record, "message");
        const std::string signature =
            record.contains("signed_message") && record["signed_message"].is_string() ? record["signed_message"].get<std::string>() : "";
        if (!record_host || !message) {
            co_await refuse(socket, "incomplete authentication record");
            co_return;
        }
        // The record must be for the host named in the path, so one cell cannot take another's
        // feed.
        if (*record_host != host) {
            co_await refuse(socket, "authentication record is for another cell");
            co_return;
        }
        // Reconnection is allowed here: a record outside the time window passes only if it equals
        // the last one accepted for this host.
        const Checked checked = check_record(host, signature, *message, true);
        if (!checked.cell) {
            co_await refuse(socket, checked.error);
            co_return;
        }
        sync_records[host] = signature + "\n" + *message;
        // A new connection replaces the old one, which is dropped.
        if (const auto old = synced.find(host); old != synced.end()) old->second->drop();
        synced[host] = socket;
        // Text that the connection hands back through on_unsent goes into the store queue. When
        // the queue is full, the operation is lost and a warning is logged.
        socket->on_unsent = [this, host](std::string text) {
            if (!store->queue_operation(host, text, options.queue_limit)) log->warn("Queue of {} is full; operation dropped", host);
        };
        log->info("Cell {} connected for sync", host);
        // Queued operations are sent in the order the store returns them, and each is deleted from
        // the store before it is sent.
        for (const auto& queued : store->queued_operations(host)) {
            store->delete_queued_operation(queued.id);
            socket->send(queued.operation);
        }
        co_await socket->read_until_closed();
        // The entry is removed only if it still holds this socket, because a newer connection for
        // the host may have replaced it meanwhile.
        if (const auto it = synced.find(host); it != synced.end() && it->second == socket) synced.erase(it);
        log->info("Cell {} disconnected from sync", host);
    }

    asio::awaitable<void> stream(std::shared_ptr<WebSocketConnection> socket, std::string target, Json message) {
        const Checked checked = check_flat(message);
        if (!checked.cell) {
            co_await refuse(socket, checked.error);
            co_return;
        }
        if (!message.contains("data") || !is_sealed_payload(message["data"])) {
            co_await refuse(socket, "data must hold the sealed payload in \"encrypted\"");
            co_return;
        }
        if (!store->cell(target)) {
            co_await refuse(socket, "unknown cell " + target);
            co_return;
        }
        // Taken before deliver, so the reply can tell whether the operation went out at once or
        // was queued.
        const bool was_online = online(target);
        if (!deliver(target, Json{{"operation", "stream"}, {"from", checked.cell->host}, {"to", target},
                                  {"timestamp", now()}, {"data", std::move(message["data"])}})) {
            co_await refuse(socket, "queue of " + target + " is full");
            co_return;
        }
        log->info("Stream from {} to {} {}", checked.cell->host, target, was_online ? "delivered" : "queued");
        // The sender gets one status message and then a normal close; a stream carries a single
        // operation.
        socket->send(to_json_text(Json{{"status", "received"}, {"delivered", was_online}}));
        co_await socket->close(static_cast<unsigned short>(boost::beast::websocket::close_code::normal), "done");
    }

    void shut_down() {
        if (stopping) return;
        stopping = true;
        if (core) core->stop();
        // Cancelling every pending timer wakes each waiting activate_tx, which then replies "did
        // not answer in time".
        for (auto& [id, wait] : pending) wait->timer->cancel();
    }
};

Devnet::Devnet(DevnetOptions options) : _impl(std::make_unique<Impl>()) {
    Impl& impl = *_impl;
    // A caller may pass its own clock; otherwise time is wall-clock seconds.
    if (!options.clock) {
        options.clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
    }
    impl.options = std::move(options);
    const auto& folder = impl.options.data_folder;
    std::filesystem::create_directories(folder);
    // The data folder holds the keys, the database and the mailbox, and is set to owner-only
    // access.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    impl.identity = ensure_certificates(folder, impl.options.listen_host);
    impl.store = std::make_unique<Store>(folder / "devnet.db");

    // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are refused.
    impl.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    impl.tls.use_certificate_chain(asio::buffer(impl.identity.cert_pem));
    impl.tls.use_private_key(asio::buffer(impl.identity.key_pem), asio::ssl::context::pem);

    tcp::resolver resolver(impl.io);
    const auto results = resolver.resolve(impl.options.listen_host, std::to_string(impl.options.port));
    // The first IPv4 result is preferred. Without one, the first result of any family is used;
    // resolve throws when the name does not resolve.
    tcp::endpoint endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
            endpoint = r.endpoint();
            break;
        }
    }
    // Both handlers capture impl by reference, which lives as long as Devnet.
    impl.core = std::make_unique<ServerCore>(
        impl.io, impl.tls, endpoint, [&impl](HttpRequest request) { return impl.on_http(std::move(request)); },
        [&impl](std::shared_ptr<WebSocketConnection> socket, std::string path) {
            return impl.on_websocket(std::move(socket), std::move(path));
        });
}

Devnet::~Devnet() {
    // Whatever is left on the io_context goes before the server core and the store.
    _impl->shut_down();
    // restart() is needed because run() leaves the io_context stopped. poll() then runs only the
    // handlers that are ready, without waiting.
    _impl->io.restart();
    _impl->io.poll();
}

unsigned short Devnet::port() const { return _impl->core->port(); }
const std::filesystem::path& Devnet::ca_file() const { return _impl->identity.ca_file; }

void Devnet::run() {
    // The listener's pending accept keeps run() going until stop() closes it; then the
    // connections end and run() returns.
    // A peer that never lets go holds the shutdown up for 3 s at most.
    _impl->core->start();
    // Counts 100 ms rounds once stopping is set: the 31st round stops the io_context, about 3 s
    // after the stop.
    int rounds_after_stop = 0;
    while (!_impl->io.stopped()) {
        _impl->io.run_for(std::chrono::milliseconds(100));
        if (_impl->stopping && ++rounds_after_stop > 30) _impl->io.stop();
    }
}

void Devnet::stop() {
    // Posting runs shut_down on the io_context's thread, so stop may be called from another thread
    // without touching state the handlers use.
    asio::post(_impl->io, [impl = _impl.get()] {
        impl->shut_down();
    });
}

}  // namespace veltrane::devnet
