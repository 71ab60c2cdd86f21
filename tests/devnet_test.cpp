// The devnet on its own: every exchange with a good and a bad signature, a stale message
// time, bad JSON and an unknown cell; relaying through the client library on both ends;
// queued operations and cells surviving a restart.

#include "tests/devnet_fixture.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/file_mode.hpp"
#include "veltrane/base64.hpp"
#include "veltrane/cell/sync.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

namespace veltrane::testing {
namespace {

// Hashes the PEM text with SHA-256 and encodes the 32-byte digest as unpadded base64url. The
// devnet takes this as the ownership challenge of a key: the checks below pass only with the
// challenge of the cell's own registered key.
std::string challenge_for(const std::string& pem) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(pem.data(), pem.size(), digest, &n, EVP_sha256(), nullptr);
    return base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(digest), n));
}

// Copies the auth record and lays each member of `extra` on its top level; on a duplicate key the
// value from `extra` wins. Administration routes take the record's fields beside their own, unlike
// the read routes, which nest the record under "cell".
Json flat(const Json& record, Json extra) {
    Json body = record;
    for (auto& [k, v] : extra.items()) body[k] = v;
    return body;
}

// Members are built in declaration order, so the temp folder exists before the devnet starts on
// it, and the devnet is running before alice and bob register with it. gtest builds a new fixture
// for each test, so a cell deleted in one test is back in the next.
class DevnetTest : public ::testing::Test {
protected:
    TempDir data;
    std::unique_ptr<DevnetRunner> net = std::make_unique<DevnetRunner>(data.path() / "devnet");
    Identity alice = registered();
    Identity bob = registered();

    // Registers a fresh key as a community cell and keeps the host the devnet hands back. An
    // answer without "host" leaves it empty, which fails the check below.
    Identity registered() {
        Identity id = fresh_identity();
        const auto answer = post(*net, "/api/create_community_cell", Json{{"public_key", id.public_pem}});
        EXPECT_EQ(answer.status, 200u) << answer.body;
        id.host = answer.json().value("host", "");
        EXPECT_FALSE(id.host.empty());
        return id;
    }

    // The old runner is reset first so its service stops and its thread joins before the new one
    // binds the same port on the same data folder. Assigning a new runner straight away would
    // build it while the old one still holds both.
    void restart() {
        const auto port = net->port();
        net.reset();
        net = std::make_unique<DevnetRunner>(data.path() / "devnet", port);
    }

    // A client library cell for the identity, with its own credentials folder.
    std::unique_ptr<Cell> cell_of(const Identity& id) {
        // Each cell's credentials folder is keyed by the first 20 characters of its host, under
        // the test's temp folder.
        const auto folder = data.path() / ("cell-" + id.host.substr(0, 20));
        write_credentials(folder, id.host, id.private_pem);
        ClientConfig config;
        config.network = net->host();
        config.credentials_path = folder;
        return std::make_unique<Cell>(config);
    }

    // HttpAnswer::json parses without exceptions, so a body that is not JSON fails the object
    // check here instead of throwing out of the test.
    static void expect_refused(const HttpAnswer& answer, unsigned status, const std::string& context) {
        EXPECT_EQ(answer.status, status) << context << ": " << answer.body;
        const Json body = answer.json();
        EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << context << ": " << answer.body;
    }
};

// Each read route must answer 200 and carry its named member for a good record. It must answer 401
// for bob's key signing alice's message, for a time 1000 s off in either direction, for an
// unregistered host and for a missing record. Truncated JSON must get 400.
TEST_F(DevnetTest, RequestsSignedInTheCellMemberAreCheckedBeforeTheyAreAnswered) {
    const std::vector<std::pair<std::string, std::string>> routes{
        {"/api/list_cells", "Cells"},       {"/api/list_agents", "Agents"},
        {"/api/list_tools", "Tools"},       {"/api/check_dns_status", "status"},
        {"/api/check_legal_status", "status"}, {"/api/check_client_version", "version"},
    };
    // A valid key pair whose host was never registered, so its signature is sound but names no
    // known cell.
    Identity stranger = fresh_identity();
    stranger.host = "nobody::cell";
    for (const auto& [path, member] : routes) {
        const auto good = post(*net, path, Json{{"cell", auth_record(alice, unix_now())}});
        EXPECT_EQ(good.status, 200u) << path << good.body;
        EXPECT_TRUE(good.json().contains(member)) << path << good.body;

        expect_refused(post(*net, path, Json{{"cell", auth_record(alice, unix_now(), &bob.private_key)}}), 401, path + " bad signature");
        expect_refused(post(*net, path, Json{{"cell", auth_record(alice, unix_now() - 1000)}}), 401, path + " stale");
        expect_refused(post(*net, path, Json{{"cell", auth_record(alice, unix_now() + 1000)}}), 401, path + " future");
        expect_refused(post(*net, path, Json{{"cell", auth_record(stranger, unix_now())}}), 401, path + " unknown cell");
        expect_refused(post(*net, path, Json::object()), 401, path + " no record");
        expect_refused(raw_request(*net, "POST", path, "{\"cell\": "), 400, path + " bad JSON");
    }
    // The fixture registered alice and then bob, so there are exactly two cells with alice first.
    // Her dns flag is still 0 because no ownership check has passed yet.
    const Json cells = post(*net, "/api/list_cells", Json{{"cell", auth_record(alice, unix_now())}}).json()["Cells"];
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0]["cell_id"], alice.host);
    EXPECT_EQ(cells[0]["public_key"], alice.public_pem);
    EXPECT_EQ(cells[0]["dns"], 0);
}

TEST_F(DevnetTest, AdministrationRequestsCheckTheSpreadRecordAndTheirOwnMembers) {
    const auto now = unix_now();
    // Drops the 6-character "::cell" suffix from the host, e.g. "example.com::cell" becomes
    // "example.com", the domain the ownership and sub-cell checks compare against.
    const std::string domain = alice.host.substr(0, alice.host.size() - 6);
    struct Case {
        std::string method, path;
        Json extra;
    };
    const std::vector<Case> signed_cases{
        {"POST", "/api/verify_ownership", {{"challenge_value", challenge_for(alice.public_pem)}, {"domain", domain}}},
        {"POST", "/api/approve_business_request",
         {{"business_name", "A"}, {"registartion_number", "1"}, {"registartion_country", "DE"}, {"business_address", "x"},
          {"tax_number", "no_tax"}, {"domain", domain}}},
        {"POST", "/api/create_sub_cell", {{"employee_public_key", fresh_identity().public_pem}, {"employee_name", "Ann Lee"}}},
        {"DELETE", "/api/delete_sub_cell", {{"member_cell", "x::cell"}}},
        {"DELETE", "/api/delete_cell", Json::object()},
        {"POST", "/api/register_agent", {{"config", {{"agent_meta", {{"agent_id", "a1"}}}, {"legals", Json::object()}}}}},
    };
    // `now` was read once before the loop. The good-time cases only need it to stay within the
    // devnet's window while the loop runs.
    for (const auto& c : signed_cases) {
        expect_refused(post(*net, c.path, flat(auth_record(alice, now, &bob.private_key), c.extra), c.method), 401, c.path + " bad signature");
        expect_refused(post(*net, c.path, flat(auth_record(alice, now - 1000), c.extra), c.method), 401, c.path + " stale");
        expect_refused(raw_request(*net, c.method, c.path, "[1, 2"), 400, c.path + " bad JSON");
        // Uses the opposite verb with a good record and good fields, so the 405 can come only from
        // the route being tied to one method.
        const std::string other = c.method == "POST" ? "DELETE" : "POST";
        expect_refused(post(*net, c.path, flat(auth_record(alice, now), c.extra), other), 405, c.path + " wrong method");
    }

    // Ownership: the challenge must be the one of the registered key, for the cell's domain.
    auto verify = [&](const std::string& challenge, const std::string& d) {
        // Signs with a fresh time on each call, so later checks do not drift toward the stale
        // window.
        return post(*net, "/api/verify_ownership", flat(auth_record(alice, unix_now()), {{"challenge_value", challenge}, {"domain", d}})).json();
    };
    // Order matters here: a wrong key's challenge and a foreign domain must both fail and leave
    // the DNS status False. Only the right challenge for the right domain turns it True.
    EXPECT_EQ(verify(challenge_for(bob.public_pem), domain)["status"], "False");
    EXPECT_EQ(verify(challenge_for(alice.public_pem), "other.example")["status"], "False");
    EXPECT_EQ(post(*net, "/api/check_dns_status", Json{{"cell", auth_record(alice, unix_now())}}).json()["status"], "False");
    EXPECT_EQ(verify(challenge_for(alice.public_pem), domain)["status"], "True");
    EXPECT_EQ(post(*net, "/api/check_dns_status", Json{{"cell", auth_record(alice, unix_now())}}).json()["status"], "True");

    // Legal data: every field present.
    Json legal = signed_cases[1].extra;
    // With one required field removed, the request is answered but not approved. The full set then
    // succeeds, and the legal status follows.
    legal.erase("registartion_country");
    EXPECT_EQ(post(*net, "/api/approve_business_request", flat(auth_record(alice, unix_now()), legal)).json()["success"], "False");
    EXPECT_EQ(post(*net, "/api/approve_business_request", flat(auth_record(alice, unix_now()), signed_cases[1].extra)).json()["success"],
              "True");
    EXPECT_EQ(post(*net, "/api/check_legal_status", Json{{"cell", auth_record(alice, unix_now())}}).json()["status"], "True");

    // Sub cells: only the parent deletes one.
    const auto sub = post(*net, "/api/create_sub_cell", flat(auth_record(alice, unix_now()), signed_cases[2].extra));
    ASSERT_EQ(sub.status, 200u) << sub.body;
    // The sub cell's host is built from the parent's domain, so it contains it.
    const std::string sub_host = sub.json()["host"];
    EXPECT_NE(sub_host.find(domain), std::string::npos);
    // Bob's record is valid, but the sub cell is not his, so the devnet answers as if it did not
    // exist (404), not with an auth error.
    expect_refused(post(*net, "/api/delete_sub_cell", flat(auth_record(bob, unix_now()), {{"member_cell", sub_host}}), "DELETE"), 404,
                   "another cell's sub cell");
    EXPECT_EQ(post(*net, "/api/delete_sub_cell", flat(auth_record(alice, unix_now()), {{"member_cell", sub_host}}), "DELETE").json()["status"],
              "True");

    // Deleting a cell: its record no longer signs anything.
    EXPECT_EQ(post(*net, "/api/delete_cell", flat(auth_record(bob, unix_now()), {}), "DELETE").json()["status"], "True");
    // Once deleted, bob's own record is refused like an unknown cell's.
    expect_refused(post(*net, "/api/list_cells", Json{{"cell", auth_record(bob, unix_now())}}), 401, "deleted cell");
}

TEST_F(DevnetTest, ConnectCellFindsTheCellOfASignedFreshKeyOnly) {
    // Builds a connect_cell request: the message names a key and a time, and the signature comes
    // from `signer`, independent of the key sent in "public_key".
    auto connect = [&](const Identity& key_owner, const PKey& signer, std::int64_t time, const std::string& named_key) {
        const std::string message = "public_key=" + named_key + ";timestamp=" + std::to_string(time);
        return post(*net, "/api/connect_cell",
                    Json{{"public_key", key_owner.public_pem}, {"signed_message", ecdsa_sign_base64(signer, message)}, {"message", message}});
    };
    const auto good = connect(alice, alice.private_key, unix_now(), alice.public_pem);
    ASSERT_EQ(good.status, 200u) << good.body;
    EXPECT_EQ(good.json()["host"], alice.host);
    EXPECT_EQ(good.json()["cell_type"], "community");
    expect_refused(connect(alice, bob.private_key, unix_now(), alice.public_pem), 401, "bad signature");
    expect_refused(connect(alice, alice.private_key, unix_now() - 1000, alice.public_pem), 401, "stale");
    // The signature is valid for the message, but the message names bob's key while the request
    // sends alice's, and that mismatch alone earns 401.
    expect_refused(connect(alice, alice.private_key, unix_now(), bob.public_pem), 401, "message names another key");
    const Identity unknown = fresh_identity();
    // A correctly self-signed key that was never registered gets 404, not 401.
    expect_refused(connect(unknown, unknown.private_key, unix_now(), unknown.public_pem), 404, "unknown cell");
    expect_refused(raw_request(*net, "POST", "/api/connect_cell", "{\"public_key\": 1"), 400, "bad JSON");
    expect_refused(post(*net, "/api/create_community_cell", Json{{"public_key", "not a key"}}), 400, "community with no key");
    // Registering alice's key a second time is answered, but without success.
    EXPECT_EQ(post(*net, "/api/create_community_cell", Json{{"public_key", alice.public_pem}}).json()["success"], "False");
}

TEST_F(DevnetTest, BusinessCellNeedsTheMailedCodeOnce) {
    const auto folder = data.path() / "devnet";
    // The data folder is private to its owner, and so is the CA's private key.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "ca-key.pem"), 0600u);
    EXPECT_EQ(post(*net, "/api/send_verification_email", Json{{"business_email", "no-at-sign"}, {"business_name", "A"}}).json()["success"],
              "False");
    EXPECT_EQ(post(*net, "/api/send_verification_email", Json{{"business_email", "ceo@example.com"}, {"business_name", "Example"}})
                  .json()["success"],
              "True");
    const std::string mailbox = read_file(folder / "mailbox.txt");
    EXPECT_EQ(mode_of(folder / "mailbox.txt"), 0600u);
    const auto at = mailbox.find("Verification code: ");
    ASSERT_NE(at, std::string::npos) << mailbox;
    // 19 is the length of "Verification code: "; the six characters after it are the mailed code.
    const std::string code = mailbox.substr(at + 19, 6);

    const Identity owner = fresh_identity();
    auto verify = [&](const std::string& c) {
        return post(*net, "/api/verify_email",
                    Json{{"public_key", owner.public_pem}, {"business_email", "ceo@example.com"}, {"business_domain", "example.com"},
                         {"verification_code", c}, {"company_name", "Example"}})
            .json();
    };
    // Picks a code guaranteed to differ from the mailed one.
    EXPECT_EQ(verify(code == "000000" ? "000001" : "000000")["success"], "False");
    const Json made = verify(code);
    EXPECT_EQ(made["success"], "True");
    // A business cell's host is the business domain plus "::cell".
    EXPECT_EQ(made["host"], "example.com::cell");
    // The same code a second time fails, so a code makes only one cell.
    EXPECT_EQ(verify(code)["success"], "False");  // used up
}

TEST_F(DevnetTest, MalformedRequestsGetJsonErrors) {
    // 2 << 20 is 2 MiB of spaces, over the 1 MiB body limit, so it is refused as too large before
    // any parsing.
    expect_refused(raw_request(*net, "POST", "/api/list_cells", std::string(2 << 20, ' ')), 413, "large body");
    // Only 100 levels deep is already refused, so the devnet's nesting limit sits below 100.
    expect_refused(raw_request(*net, "POST", "/api/list_cells", std::string(100, '[') + std::string(100, ']')), 400, "deep nesting");
    // Valid JSON that is not an object is still a 400.
    expect_refused(raw_request(*net, "POST", "/api/list_cells", "[1]"), 400, "not an object");
    expect_refused(raw_request(*net, "POST", "/api/nothing", "{}"), 404, "unknown route");
    expect_refused(raw_request(*net, "POST", "/index.html", "{}"), 404, "outside the API");
    // The API routes answer only their own method; a GET gets 405.
    expect_refused(raw_request(*net, "GET", "/api/list_cells", ""), 405, "GET");
    // Still serving after all that.
    EXPECT_EQ(post(*net, "/api/list_cells", Json{{"cell", auth_record(alice, unix_now())}}).status, 200u);
}

// Nesting far beyond any honest request, in every way a client reaches the devnet: a clear
// refusal each time, and the devnet keeps serving.
TEST_F(DevnetTest, DeeplyNestedInputIsRefusedOnEveryWayIn) {
    // Sizes: arrays are 400,000 bytes, and objects are 4 × 200,000 + 1 + 200,000 = 1,000,001
    // bytes, both under 1 MiB (1,048,576). The refusal must therefore come from the depth and not
    // from the size.
    constexpr std::size_t depth = 200000;
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"\":";  // within the 1 MiB limits
    objects += "1" + std::string(depth, '}');
    const std::vector<std::pair<std::string, std::string>> texts{
        {"arrays", std::string(depth, '[') + std::string(depth, ']')},
        {"objects", objects},
        {"closed first", std::string(depth, ']') + std::string(depth, '[')},
    };
    // HTTP routes with and without a signed record, and with the target id in the path, so the
    // depth check is shown to come before anything route-specific.
    const std::vector<std::pair<std::string, std::string>> routes{
        {"POST", "/api/list_cells"},
        {"POST", "/api/create_community_cell"},
        {"POST", "/api/activate_tx/" + bob.host},
        {"POST", "/api/tx_response/tx-1"},
        {"DELETE", "/api/delete_cell"},
    };
    for (const auto& [kind, text] : texts) {
        for (const auto& [method, path] : routes) expect_refused(raw_request(*net, method, path, text), 400, kind + " " + path);
        // On WebSockets the refusal must be exactly one error message followed by close code 1008
        // (policy violation).
        for (const std::string& path : {"/sync/" + alice.host, "/stream/" + bob.host}) {
            int code = 0;
            const auto messages = websocket_exchange(*net, path, text, std::chrono::seconds(3), &code);
            ASSERT_EQ(messages.size(), 1u) << kind << " " << path;
            EXPECT_TRUE(Json::parse(messages[0]).contains("error")) << kind << " " << path << ": " << messages[0];
            EXPECT_EQ(code, 1008) << kind << " " << path;
        }
    }
    EXPECT_EQ(post(*net, "/api/list_cells", Json{{"cell", auth_record(alice, unix_now())}}).status, 200u);
}

TEST_F(DevnetTest, TransactionGoesThroughSealedAndComesBackAnswered) {
    boost::asio::io_context io;
    auto a = cell_of(alice);
    auto b = cell_of(bob);
    // Bob's live sync connection. The answering coroutine takes only its first operation, so
    // afterward bob stays connected but answers nothing.
    SyncSequence operations = b->sync();
    Json seen;
    auto answering = [&]() -> boost::asio::awaitable<void> {
        Json op = co_await operations.next();
        seen = op;
        std::string transmitter = op["transmitter_id"].get<std::string>();
        // The reply is sealed for the key that came with the request and addressed back to the
        // transmitter id.
        std::string key = op["data"]["public_key"].get<std::string>();
        Json reply = Json::object();
        reply["echo"] = op["data"]["text"];
        co_await b->tx_response(transmitter, reply, key);
    };
    auto answered = start_on(io, answering());
    // Lets bob's sync connection come up first; a transaction sent before then would meet the
    // offline error below.
    run_for(io, std::chrono::milliseconds(300));  // bob connects
    auto result = start_on(io, a->activate_tx(Json{{"text", "hi"}}, bob.host));
    // The echo proves the request went through the devnet to bob and the reply came back opened
    // for alice.
    EXPECT_EQ(finish(io, result), (Json{{"echo", "hi"}}));
    finish(io, answered);
    EXPECT_EQ(seen["operation"], "activate_tx");
    EXPECT_EQ(seen["from"], alice.host);

    // An answer from a cell that was not asked, and one that nobody waits for.
    const auto envelope = Json{{"ciphertext", "AA"}, {"nonce", "AA"}, {"ephemeralPublicKey", "AA"}};
    // No transaction with this id is pending, so the answer has nowhere to go: 404.
    expect_refused(post(*net, "/api/tx_response/tx-unknown", Json{{"data", envelope}, {"cell", auth_record(bob, unix_now())}}), 404,
                   "nobody waits");
    expect_refused(post(*net, "/api/activate_tx/" + bob.host,
                        Json{{"cell", auth_record(alice, unix_now(), &bob.private_key)}, {"data", {{"encrypted", envelope}}}}),
                   401, "bad signature");
    expect_refused(post(*net, "/api/activate_tx/" + bob.host, Json{{"cell", auth_record(alice, unix_now() - 1000)}, {"data", {{"encrypted", envelope}}}}),
                   401, "stale");
    expect_refused(post(*net, "/api/activate_tx/nobody::cell", Json{{"cell", auth_record(alice, unix_now())}, {"data", {{"encrypted", envelope}}}}),
                   404, "unknown target");
    // A payload without an "encrypted" envelope is refused as unsealed, even though the record is
    // good.
    expect_refused(post(*net, "/api/activate_tx/" + bob.host, Json{{"cell", auth_record(alice, unix_now())}, {"data", {{"plain", 1}}}}), 400,
                   "unsealed data");

    // Bob connected but silent: the answer is a clear error in time.
    const auto silent = post(*net, "/api/activate_tx/" + bob.host, Json{{"cell", auth_record(alice, unix_now())}, {"data", {{"encrypted", envelope}}}});
    EXPECT_EQ(silent.status, 200u);
    EXPECT_NE(silent.json()["response"]["error"].get<std::string>().find("did not answer"), std::string::npos);

    // Close the live connection and both sessions on the loop before the cells go.
    close_on_loop(io, operations, {a.get(), b.get()});
}

TEST_F(DevnetTest, TransactionToAnOfflineCellIsAClearError) {
    const auto envelope = Json{{"ciphertext", "AA"}, {"nonce", "AA"}, {"ephemeralPublicKey", "AA"}};
    // Bob never connected, so the request fails at once with an "offline" error, again as a 200
    // with the error in the body.
    const auto answer = post(*net, "/api/activate_tx/" + bob.host, Json{{"cell", auth_record(alice, unix_now())}, {"data", {{"encrypted", envelope}}}});
    EXPECT_EQ(answer.status, 200u);
    EXPECT_NE(answer.json()["response"]["error"].get<std::string>().find("offline"), std::string::npos);
}

TEST_F(DevnetTest, SyncAndStreamRefuseRecordsThatDoNotCheckOut) {
    struct Case {
        std::string name, path;
        Json first;
    };
    const auto envelope = Json{{"ciphertext", "AA"}, {"nonce", "AA"}, {"ephemeralPublicKey", "AA"}};
    const std::vector<Case> cases{
        {"sync bad signature", "/sync/" + alice.host, auth_record(alice, unix_now(), &bob.private_key)},
        {"sync stale", "/sync/" + alice.host, auth_record(alice, unix_now() - 1000)},
        {"sync other cell's record", "/sync/" + alice.host, auth_record(bob, unix_now())},
        {"sync unknown cell", "/sync/nobody::cell", Json{{"host", "nobody::cell"}, {"signed_message", "AA=="}, {"message", "host=nobody::cell;timestamp=1"}}},
        {"stream bad signature", "/stream/" + bob.host, flat(auth_record(alice, unix_now(), &bob.private_key), {{"data", {{"encrypted", envelope}}}})},
        {"stream stale", "/stream/" + bob.host, flat(auth_record(alice, unix_now() - 1000), {{"data", {{"encrypted", envelope}}}})},
        {"stream unknown target", "/stream/nobody::cell", flat(auth_record(alice, unix_now()), {{"data", {{"encrypted", envelope}}}})},
        {"stream unsealed", "/stream/" + bob.host, flat(auth_record(alice, unix_now()), {{"data", {{"text", "plain"}}}})},
        {"unknown route", "/other", auth_record(alice, unix_now())},
    };
    for (const auto& c : cases) {
        int code = 0;
        const auto messages = websocket_exchange(*net, c.path, to_json_text(c.first), std::chrono::seconds(3), &code);
        ASSERT_EQ(messages.size(), 1u) << c.name;
        EXPECT_TRUE(Json::parse(messages[0]).contains("error")) << c.name << ": " << messages[0];
        EXPECT_EQ(code, 1008) << c.name;
    }
    // A first message that is not JSON gets the same single error and 1008 close.
    int code = 0;
    EXPECT_TRUE(websocket_exchange(*net, "/sync/" + alice.host, "{not json", std::chrono::seconds(3), &code).size() == 1);
    EXPECT_EQ(code, 1008);
}

TEST_F(DevnetTest, SyncRecordStaysGoodForReconnectionsOfTheSameSequenceOnly) {
    const Json record = auth_record(alice, unix_now());
    // An empty list means the connection was accepted and stayed quiet until the client closed it
    // after 300 ms.
    EXPECT_TRUE(websocket_exchange(*net, "/sync/" + alice.host, to_json_text(record), std::chrono::milliseconds(300)).empty());
    // Moves the devnet's clock 1000 s ahead. The same record, now 1000 s old by the devnet's time,
    // is still accepted.
    net->shift_clock(1000);
    EXPECT_TRUE(websocket_exchange(*net, "/sync/" + alice.host, to_json_text(record), std::chrono::milliseconds(300)).empty());
    const Json other = auth_record(alice, unix_now());  // now stale for the devnet
    // A new record signed at the real time is 1000 s behind the shifted clock, so it is refused
    // with one error message.
    EXPECT_EQ(websocket_exchange(*net, "/sync/" + alice.host, to_json_text(other), std::chrono::seconds(2)).size(), 1u);
}

TEST_F(DevnetTest, StreamsForAnOfflineCellWaitAcrossARestartAndTheQueueIsBounded) {
    {
        // Scoped so alice's cell is closed on its own loop and gone before the raw fillers and the
        // restart.
        boost::asio::io_context io;
        auto a = cell_of(alice);
        auto sent = start_on(io, a->stream(Json{{"cell_message", {{"message", "hello"}}}}, bob.host));
        EXPECT_TRUE(finish(io, sent));
        auto closed = start_on(io, a->close());
        finish(io, closed);
    }
    const auto envelope = Json{{"ciphertext", "AA"}, {"nonce", "AA"}, {"ephemeralPublicKey", "AA"}};
    const Json filler = flat(auth_record(alice, unix_now()), {{"data", {{"encrypted", envelope}}}});
    // queue_limit is 5 in DevnetRunner: "hello" plus these four fillers fill it (1 + 4 = 5). Each
    // filler is acknowledged as not delivered.
    for (int i = 0; i < 4; ++i) {
        const auto ack = websocket_exchange(*net, "/stream/" + bob.host, to_json_text(filler), std::chrono::seconds(3));
        ASSERT_EQ(ack.size(), 1u);
        EXPECT_EQ(Json::parse(ack[0])["delivered"], false);
    }
    // The sixth queued stream overflows the limit and gets an error instead of an acknowledgement.
    const auto full = websocket_exchange(*net, "/stream/" + bob.host, to_json_text(filler), std::chrono::seconds(3));
    ASSERT_EQ(full.size(), 1u);
    EXPECT_TRUE(Json::parse(full[0]).contains("error")) << full[0];

    // The restart reuses the port and the data folder, so both registered cells and bob's queued
    // streams are still there afterward.
    restart();
    EXPECT_EQ(post(*net, "/api/list_cells", Json{{"cell", auth_record(alice, unix_now())}}).json()["Cells"].size(), 2u);

    boost::asio::io_context io;
    auto b = cell_of(bob);
    SyncSequence operations = b->sync();
    // The first operation bob receives is alice's "hello", the first one queued, proving the queue
    // outlived the restart.
    auto first = start_on(io, operations.next());
    const Json op = finish(io, first);
    EXPECT_EQ(op["operation"], "stream");
    EXPECT_EQ(op["from"], alice.host);
    EXPECT_EQ(op["data"]["cell_message"]["message"], "hello");
    // The sync connection and bob's session are closed on the loop before the cell is destroyed.
    close_on_loop(io, operations, {b.get()});
}

}  // namespace
}  // namespace veltrane::testing
