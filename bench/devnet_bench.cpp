// Transactions through the devnet between two cells, both ends on the client library: the
// sender seals for the target, the devnet relays to the target's live sync, the target opens,
// seals its answer with tx_response, and the sender opens it. Beside it, the crypto limit of
// the same work in the same run: two sealings and two openings of the same payloads.

#include "bench/ratio_reporter.hpp"
#include "tests/devnet_fixture.hpp"
#include "tests/support/async_run.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "veltrane/cell/sync.hpp"
#include "veltrane/crypto/crypto_manager.hpp"
#include "veltrane/logging.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <spdlog/spdlog.h>

namespace {

using namespace veltrane;
using namespace veltrane::testing;

// Transactions per second of wall-clock time (Google Benchmark's own rates divide by the CPU
// time of this thread, which leaves out the devnet's thread and the waits on the network).
void count_wall_rate(benchmark::State& state, std::chrono::steady_clock::time_point began) {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - began;
    state.counters["tx_per_s_wall"] = static_cast<double>(state.iterations()) / spent.count();
}

Json payload() { return Json{{"type", "echo"}, {"text", std::string(200, 'x')}}; }

void transaction_devnet(benchmark::State& state) {
    TempDir dir;
    DevnetRunner net(dir.path() / "devnet", 0, std::chrono::seconds(30));
    if (auto devnet_log = spdlog::get("veltrane-devnet")) devnet_log->set_level(spdlog::level::warn);
    veltrane::log().set_level(spdlog::level::warn);

    auto registered = [&](const std::string& name) {
        Identity id = fresh_identity();
        id.host = post(net, "/api/create_community_cell", Json{{"public_key", id.public_pem}}).json()["host"].get<std::string>();
        write_credentials(dir.path() / name, id.host, id.private_pem);
        ClientConfig config;
        config.network = net.host();
        config.credentials_path = dir.path() / name;
        return std::make_pair(id, std::make_unique<Cell>(config));
    };
    auto [alice, a] = registered("alice");
    auto [bob, b] = registered("bob");

    boost::asio::io_context io;
    SyncSequence operations = b->sync();
    Cell& target = *b;
    auto answering = [&]() -> boost::asio::awaitable<void> {
        for (;;) {
            Json op = co_await operations.next();
            Json data = op["data"];
            data.erase("public_key");
            co_await target.tx_response(op["transmitter_id"].get<std::string>(), std::move(data),
                                        op["data"]["public_key"].get<std::string>());
        }
    };
    boost::asio::cancellation_signal stop_answering;
    auto answerer = boost::asio::co_spawn(io, answering(),
                                          boost::asio::bind_cancellation_slot(stop_answering.slot(), boost::asio::use_future));
    // The first transaction also waits for bob's sync to connect.
    for (int i = 0; i < 100; ++i) {
        auto warm = start_on(io, a->activate_tx(payload(), bob.host));
        if (finish(io, warm).contains("text")) break;
        run_for(io, std::chrono::milliseconds(50));
    }
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto done = start_on(io, a->activate_tx(payload(), bob.host));
        benchmark::DoNotOptimize(finish(io, done));
    }
    count_wall_rate(state, began);

    // Before the loop and the cells go: cancel bob's pending pull (which ends his sequence and
    // its connection), then close the sequence and both cells' sessions on the loop.
    stop_answering.emit(boost::asio::cancellation_type::terminal);
    try {
        finish(io, answerer);
    } catch (const boost::system::system_error&) {
        // the cancellation, as expected
    }
    close_on_loop(io, operations, {a.get(), b.get()});
}

void transaction_raw(benchmark::State& state) {
    const CellKeys& sender = own_keys();
    const CellKeys& target = target_keys();
    const CryptoManager sender_crypto(sender.private_key);
    const CryptoManager target_crypto(target.private_key);
    const PKey sender_public = CryptoManager::load_public_key_from_pem(sender.public_pem);
    const PKey target_public = CryptoManager::load_public_key_from_pem(target.public_pem);
    auto open = [](const CryptoManager& crypto, const Json& e) {
        return crypto.decrypt_with_ecdh_aesgcm(CryptoManager::safe_b64decode(e["ephemeralPublicKey"].get<std::string>()),
                                               CryptoManager::safe_b64decode(e["nonce"].get<std::string>()),
                                               CryptoManager::safe_b64decode(e["ciphertext"].get<std::string>()));
    };
    Json request = payload();
    request["public_key"] = sender.public_pem;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const Json opened = open(target_crypto, sender_crypto.encrypt_with_ecdh_aesgcm(target_public, request));
        Json answer = opened;
        answer.erase("public_key");
        benchmark::DoNotOptimize(open(sender_crypto, target_crypto.encrypt_with_ecdh_aesgcm(sender_public, answer)));
    }
    count_wall_rate(state, began);
}

BENCHMARK(transaction_devnet)->Name("activate_tx_roundtrip/devnet");
BENCHMARK(transaction_raw)->Name("activate_tx_roundtrip/raw");

}  // namespace

int main(int argc, char** argv) { return veltrane::bench::run_with_ratios(argc, argv); }
