// Live sync throughput: operations pushed by the local WSS server as fast as it can, opened
// and handed to a consumer one pull at a time ("ours"), beside the cost of opening the same
// envelope in a loop ("raw"), the limit that sync cannot beat.

#include "bench/ratio_reporter.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/wss_endpoints.hpp"
#include "veltrane/cell/sync.hpp"
#include "veltrane/crypto/envelope.hpp"
#include "veltrane/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <limits>

namespace veltrane {
namespace {

namespace asio = boost::asio;

struct World {
    World() {
        testing::write_credentials(dir.path(), "bench-cell", testing::own_keys().private_pem);
        const Json opened = Json::parse(
            R"({"cell_message": {"from_cell_id": "sender-cell", "to_cell_id": "bench-cell", "message": "hello there",
                "timestamp": "2026-01-01T00:00:00", "id": 12345}})");
        Json data = Json::object();
        data["type"] = "cell_message";
        data["encrypted"] = CryptoManager().encrypt_with_ecdh_aesgcm(
            CryptoManager::load_public_key_from_pem(testing::own_keys().public_pem), opened);
        message = to_json_text(Json{{"op", "message"}, {"data", data}});
        // Pushed without end until the client goes.
        testing::WssScript endless = testing::WssScript::pushing({message});
        endless.push_rounds = std::numeric_limits<std::size_t>::max();
        server.wss().script("/sync/bench-cell", endless);
    }

    ClientConfig config() const {
        ClientConfig c;
        c.network = server.host();
        c.credentials_path = dir.path();
        return c;
    }

    testing::TestServer server;
    testing::TempDir dir;
    std::string message;
};

World& world() {
    static World w;
    return w;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
        failure = e;
        result.emplace(std::move(value));
    });
    while (!result) io.run_one();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

void run(asio::io_context& io, asio::awaitable<void> op) {
    bool done = false;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr) { done = true; });
    while (!done) io.run_one();
}

void sync_throughput_ours(benchmark::State& state) {
    auto& w = world();
    asio::io_context io;
    Cell cell(w.config());
    SyncSequence operations = cell.sync();
    // The connection is opened outside the measurement.
    benchmark::DoNotOptimize(run(io, operations.next()));
    for (auto _ : state) benchmark::DoNotOptimize(run(io, operations.next()));
    state.SetItemsProcessed(state.iterations());
    run(io, operations.close());
}

void sync_throughput_raw(benchmark::State& state) {
    auto& w = world();
    const Cell cell(w.config());
    const Json operation = Json::parse(w.message);
    const Json& envelope = operation["data"]["encrypted"];
    for (auto _ : state) benchmark::DoNotOptimize(open_envelope(*cell._crypto, envelope));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(sync_throughput_ours)->Name("sync_throughput/ours");
BENCHMARK(sync_throughput_raw)->Name("sync_throughput/raw");

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
    veltrane::set_stderr_level(spdlog::level::warn);
    return veltrane::bench::run_with_ratios(argc, argv);
}
