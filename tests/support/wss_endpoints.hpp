#pragma once
// The WebSocket side of the test server: secure WebSocket endpoints on the server's own port,
// beside its HTTPS routes. Each endpoint is scripted per connection and records what every
// connection received. An upgrade request for a path without a script goes to the HTTPS side
// (and so gets 404 unless a route answers it).
//
//     server.wss().script("/sync/cell-1", {WssScript::closing_after_first(), WssScript::pushing({op})});
//
// Handlers run on the server's thread; the queries may be made from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::testing {

// What an endpoint does with one connection. Everything waits for the client's first message.
struct WssScript {
    // Answer the upgrade request with this HTTP status instead of accepting it.
    unsigned refuse_status = 0;
    // Text messages sent once the first message has arrived, in order, `push_rounds` times.
    std::vector<std::string> push;
    std::size_t push_rounds = 1;
    std::chrono::milliseconds push_delay{0};  // between the first message and the pushes
    // After the pushes: a close frame with this code and reason, or a TCP close without one.
    std::optional<std::pair<int, std::string>> close_after;
    bool drop_after = false;
    // False: after the first message nothing more is read, so pings go unanswered.
    bool answer_pings = true;

    static WssScript pushing(std::vector<std::string> messages) {
        WssScript s;
        s.push = std::move(messages);
        return s;
    }
    static WssScript refusing(unsigned status) {
        WssScript s;
        s.refuse_status = status;
        return s;
    }
    static WssScript closing_after_first(int code = 1000, std::string reason = "bye") {
        WssScript s;
        s.close_after.emplace(code, std::move(reason));
        return s;
    }
    static WssScript deaf() {
        WssScript s;
        s.answer_pings = false;
        return s;
    }
};

// What one connection received.
struct WssConnectionRecord {
    std::string path;
    std::chrono::steady_clock::time_point opened;  // when the upgrade was accepted (or refused)
    bool refused = false;
    std::vector<std::string> messages;  // text messages, in order
    std::size_t pings = 0;
    std::optional<int> close_code;      // of the client's close frame
    bool ended = false;                 // the server is done with the connection
};

class WssEndpoints {
public:
    WssEndpoints();
    ~WssEndpoints();
    WssEndpoints(const WssEndpoints&) = delete;
    WssEndpoints& operator=(const WssEndpoints&) = delete;

    // The same script for every connection to the path.
    void script(const std::string& path, WssScript script);
    // One script per connection in turn; the last one repeats.
    void script(const std::string& path, std::vector<WssScript> scripts);

    std::vector<WssConnectionRecord> connections(std::string_view path) const;

    // Sends a text message, after its scripted pushes, on every connection of the path that is
    // open and answering; how many connections it went to.
    std::size_t send(std::string_view path, const std::string& message);

    // Waits until the records of the path satisfy the test, at most `limit`; whether they do.
    bool wait_for(std::string_view path, const std::function<bool(const std::vector<WssConnectionRecord>&)>& test,
                  std::chrono::milliseconds limit) const;

    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace veltrane::testing
