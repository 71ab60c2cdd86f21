/*
 * Runs the page's bridge calls by name on the app's loop. BridgeOperations maps each name to its
 * operation, an optional deadline and an optional timeout hook. dispatch looks the name up and
 * refuses unknown names, calls after close and calls past most_calls. Otherwise it counts the call
 * in the shared Calls and hands run_call to the loop, where the operation races a deadline timer.
 * The count drops when the call ends; wait_for_calls waits for it to reach zero, and close refuses
 * only new calls.
 */
#include "app/bridge/dispatcher.hpp"

#include "app/app_log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace brisklore {

void BridgeOperations::add(std::string name, BridgeOperation run, std::optional<std::chrono::milliseconds> deadline,
                           std::function<void()> on_timeout) {
    // Adding a name again replaces its earlier entry.
    _entries.insert_or_assign(std::move(name), BridgeOperationEntry{std::move(run), deadline, std::move(on_timeout)});
}

const BridgeOperationEntry* BridgeOperations::find(std::string_view name) const {
    const auto found = _entries.find(name);
    // Null for an unknown name, which dispatch answers as refused.
    return found == _entries.end() ? nullptr : &found->second;
}

std::vector<std::string> BridgeOperations::names() const {
    std::vector<std::string> out;
    out.reserve(_entries.size());
    for (const auto& entry : _entries) out.push_back(entry.first);
    return out;
}

void BridgeOperations::wrap(const std::function<BridgeOperation(const std::string& name, BridgeOperation run)>& wrap) {
    // Each run is moved into `wrap` with its name, and the result takes its place.
    for (auto& [name, entry] : _entries) entry.run = wrap(name, std::move(entry.run));
}

// The calls under way, shared with their coroutines, which may end after the dispatcher.
struct BridgeDispatcher::Calls {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
    bool closed = false;

    void ended() {
        std::lock_guard lock(mutex);
        --running;
        // Wakes wait_for_calls so it sees the count drop.
        idle.notify_all();
    }
};

namespace {

// One call on the loop: answered by its operation, or by the deadline if that comes first.
// `counted` holds the call in the count of calls under way until the call's end, also when the
// loop drops the call without running it.
asio::awaitable<void> run_call(BridgeOperation run, Json args, BridgeReply reply, std::chrono::milliseconds deadline,
                               std::function<void()> on_timeout, std::shared_ptr<void> counted) {
    asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
    // The timer only answers; it does not stop the operation, whose own answer still goes to
    // `reply` afterwards.
    limit.async_wait([reply, on_timeout = std::move(on_timeout)](boost::system::error_code ec) {
        // Set when the timer is cancelled below, so a call that finished in time gets no timeout
        // answer.
        if (ec) return;
        reply(failure_answer(answer_kind::timeout, "Operation timed out"));
        if (on_timeout) on_timeout();
    });
    Json answer;
    try {
        answer = ok_answer(co_await run(args));
    } catch (...) {
        answer = failure_answer_for(std::current_exception());
    }
    limit.cancel();
    reply(answer);
    // Wiped only after `reply` has taken the answer, so secrets in answers and arguments do not
    // stay in memory.
    veltrane::wipe_texts(answer);
    veltrane::wipe_texts(args);
    // Releasing the last holder runs the deleter from dispatch, which calls Calls::ended.
    counted.reset();
}

}  // namespace

BridgeDispatcher::BridgeDispatcher(AppContext& context, BridgeOperations operations)
    : _context(context), _operations(std::move(operations)), _calls(std::make_shared<Calls>()) {}

BridgeDispatcher::~BridgeDispatcher() {
    close();
}

void BridgeDispatcher::dispatch(BridgeRequest request) {
    const BridgeOperationEntry* entry = _operations.find(request.name);
    if (entry == nullptr) {
        request.reply(failure_answer(answer_kind::refused, "unknown operation: " + request.name));
        return;
    }
    {
        std::lock_guard lock(_calls->mutex);
        if (_calls->closed) {
            request.reply(failure_answer(answer_kind::closed, WindowClosed().what()));
            return;
        }
        // With most_calls calls running, the next one is refused as busy and the count stays the
        // same.
        if (_calls->running >= most_calls) {
            app_log().warn("Refused a bridge call to {}: too many bridge calls at once", request.name);
            request.reply(failure_answer(answer_kind::busy, "too many bridge calls at once"));
            return;
        }
        // Counted under the same lock as the checks, so two calls cannot both pass the limit.
        ++_calls->running;
    }
    const Timeouts timeouts = _context.timeouts();
    const auto deadline = entry->deadline.value_or(timeouts.operation_timeout);
    // Holds no object, only a deleter. It runs once the last copy goes, also when the loop drops
    // the call unrun or `hand` throws.
    std::shared_ptr<void> counted(nullptr, [calls = _calls](void*) { calls->ended(); });
    try {
        _context.loop().hand(
            [run = entry->run, args = std::move(request.args), reply = request.reply, deadline,
             on_timeout = entry->on_timeout, counted]() mutable {
                return run_call(std::move(run), std::move(args), std::move(reply), deadline, std::move(on_timeout),
                                std::move(counted));
            },
            timeouts.start_wait);
    } catch (...) {
        // The count is released when `counted` and the lambda's copy are destroyed.
        request.reply(failure_answer_for(std::current_exception()));
    }
}

BridgeHandler BridgeDispatcher::handler() {
    return [this](BridgeRequest request) { dispatch(std::move(request)); };
}

void BridgeDispatcher::serve(WindowOptions& options, StandInOperations stand_ins) {
    options.operation_names = names();
    options.on_call = handler();
    if (stand_ins.empty()) return;
    for (const auto& entry : stand_ins) options.operation_names.push_back(entry.first);
    options.on_call = [this, stand_ins = std::move(stand_ins)](BridgeRequest request) {
        const auto found = stand_ins.find(request.name);
        if (found == stand_ins.end()) {
            dispatch(std::move(request));
        } else {
            answer_at_once(found->second, request);
        }
    };
}

bool BridgeDispatcher::wait_for_calls(std::chrono::milliseconds limit) {
    std::unique_lock lock(_calls->mutex);
    // False when `limit` passes with calls still running.
    return _calls->idle.wait_for(lock, limit, [&] { return _calls->running == 0; });
}

void BridgeDispatcher::close() {
    std::lock_guard lock(_calls->mutex);
    // Calls under way run on; only new calls are refused.
    _calls->closed = true;
}

}  // namespace brisklore
