// Hand-over cost of the background loop: AppContext::run_on_loop (a coroutine spawned on the loop,
// its result carried back through a future) beside the raw limit, a plain asio::post to a
// thread running an io_context with the result carried back through a std::future.

#include "app/runtime/app_context.hpp"
#include "bench/ratio_reporter.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;

void handover_raw(benchmark::State& state) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    for (auto _ : state) {
        std::promise<int> result;
        auto done = result.get_future();
        asio::post(io, [&result] { result.set_value(1); });
        benchmark::DoNotOptimize(done.get());
    }
    work.reset();
    io.stop();
    loop.join();
}

void handover_run_on_loop(benchmark::State& state) {
    brisklore::AppContext context;
    context.start_loop();
    for (auto _ : state) {
        benchmark::DoNotOptimize(context.run_on_loop<int>([]() -> asio::awaitable<int> { co_return 1; }));
    }
    context.stop_loop();
}

BENCHMARK(handover_raw)->Name("handover/raw");
BENCHMARK(handover_run_on_loop)->Name("handover/run_on_loop");

}  // namespace

int main(int argc, char** argv) {
    return veltrane::bench::run_with_ratios(argc, argv);
}
