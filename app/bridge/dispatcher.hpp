#pragma once
// The page bridge's dispatcher: takes each call the window hands over, runs its operation as a
// coroutine on the background loop and answers the page with the answer envelope
// (app/webview/bridge_answer.hpp). No thread waits for an operation: blocking work (the vault,
// files) goes from the operation to the blocking pool, and the window's thread only hands calls
// over and delivers answers.
//
// Every call has a deadline, from the moment it is taken: the operation's own, or the context's
// operation time-out. A call past it is answered with a failure of kind "timeout"; its
// operation runs on to its end, and whatever it answers then goes nowhere.

#include "app/runtime/app_context.hpp"
#include "app/webview/window.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisklore {

using veltrane::Json;

// An operation: the page's positional arguments (a JSON array) in, its answer's value out. A
// failure is thrown: OperationFailed with its kind and the operation's own answer for it, or
// any other error, whose kind failure_answer_for gives.
// The arguments stay alive until the operation ends and are wiped then (they may hold a
// password or a phrase); an operation takes what it keeps by value.
using BridgeOperation = std::function<boost::asio::awaitable<Json>(const Json& args)>;

struct BridgeOperationEntry {
    BridgeOperation run;
    // Its own time limit; the context's operation time-out when none.
    std::optional<std::chrono::milliseconds> deadline;
    // Called on the loop when the deadline has answered the page (a log line of its own).
    std::function<void()> on_timeout;
};

class BridgeOperations {
public:
    void add(std::string name, BridgeOperation run, std::optional<std::chrono::milliseconds> deadline = std::nullopt,
             std::function<void()> on_timeout = {});
    const BridgeOperationEntry* find(std::string_view name) const;
    std::vector<std::string> names() const;
    // Wraps every operation: `wrap(name, run)` gives the operation that runs in its place.
    void wrap(const std::function<BridgeOperation(const std::string& name, BridgeOperation run)>& wrap);

private:
    std::map<std::string, BridgeOperationEntry, std::less<>> _entries;
};

// Stand-in operations, answered at once on the window's thread (test programs' reports): a
// returned value is the answer's value, a thrown error its failure.
using StandInOperation = std::function<Json(const Json& args)>;
using StandInOperations = std::map<std::string, StandInOperation, std::less<>>;

// Replies to `request` with what `operation` returns or throws.
inline void answer_at_once(const StandInOperation& operation, BridgeRequest& request) {
    try {
        request.reply(ok_answer(operation(request.args)));
    } catch (...) {
        request.reply(failure_answer_for(std::current_exception()));
    }
}

class BridgeDispatcher {
public:
    // At most this many calls run at once; a call beyond them is answered "busy" at once.
    static constexpr std::size_t most_calls = 256;

    BridgeDispatcher(AppContext& context, BridgeOperations operations);
    ~BridgeDispatcher();
    BridgeDispatcher(const BridgeDispatcher&) = delete;
    BridgeDispatcher& operator=(const BridgeDispatcher&) = delete;

    std::vector<std::string> names() const { return _operations.names(); }

    // Any thread; returns at once. The reply gets the call's envelope exactly once.
    void dispatch(BridgeRequest request);
    // For WindowOptions::on_call. The dispatcher must outlive the window's calls.
    BridgeHandler handler();
    // Gives the window this dispatcher's operations, and `stand_ins` beside them, which are
    // answered on the window's thread instead.
    void serve(WindowOptions& options, StandInOperations stand_ins = {});

    // Waits until no operation runs any more, at most `limit`; true when none does.
    bool wait_for_calls(std::chrono::milliseconds limit);
    // From now on every call is answered "closed" at once.
    void close();

private:
    struct Calls;
    AppContext& _context;
    const BridgeOperations _operations;
    const std::shared_ptr<Calls> _calls;
};

}  // namespace brisklore
