#include "app/webview/webview_window.hpp"

#include "app/webview/context_menu.hpp"
#include "app/webview/outside_page.hpp"
#include "app/webview/page_bridge.hpp"
#include "app/webview/page_callback.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/gtk_input.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/page_reports.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace brisklore {
namespace {

using testing::eventually;
using testing::find_button;
using testing::find_widget;
using testing::on_gtk_main;
using testing::shown_toplevel;
using veltrane::Json;
using veltrane::testing::patience;
using namespace std::chrono_literals;

// Runs the default main context on this thread for a while, as a clean-up that iterates it
// after the window's loop has ended would.
template <class Condition>
bool iterate_main_context_until(std::chrono::milliseconds limit, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// What the test pages report through the bridge, by name.
class Reports {
public:
    void put(const std::string& name, Json value) {
        std::lock_guard lock(_mutex);
        _values[name] = std::move(value);
        _changed.notify_all();
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _values.clear();
    }
    Json wait(const std::string& name, std::chrono::milliseconds limit = patience) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, limit, [&] { return _values.contains(name); })) {
            throw std::runtime_error("the page did not report " + name);
        }
        return _values.at(name);
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, Json> _values;
};

// Accepts connections on 127.0.0.1 and counts the requests, so that a test can show that none came.
class CountingServer {
public:
    CountingServer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_fd, 16) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] {
            while (!_stop) {
                pollfd p{_fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    const int client = ::accept(_fd, nullptr, nullptr);
                    if (client >= 0) {
                        ++_connections;
                        // The engine may open a connection ahead of a navigation it then refuses
                        // (a preconnect); only what is sent over it is a request.
                        pollfd c{client, POLLIN, 0};
                        char byte;
                        if (::poll(&c, 1, 300) > 0 && ::recv(client, &byte, 1, 0) == 1) ++_requests;
                        ::close(client);
                    }
                }
            }
        });
    }
    ~CountingServer() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }
    CountingServer(const CountingServer&) = delete;
    CountingServer& operator=(const CountingServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/"; }
    int requests() const { return _requests; }
    int connections() const { return _connections; }

private:
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    std::atomic<int> _requests{0};
    std::atomic<int> _connections{0};
    std::thread _thread;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
    }

    // The operations every test page may call, answered at once on the window's thread.
    testing::PlainOperations operations() {
        return {
            {"report", [this](const Json& args) { reports.put(args.at(0).get<std::string>(), args.at(1)); return Json(); }},
            {"echo", [this](const Json& args) {
                 std::lock_guard lock(mutex);
                 received.push_back(args.at(0));
                 return args.at(0);
             }},
            {"args", [](const Json& args) { return args; }},
            {"nothing", [](const Json&) { return Json(); }},
            {"fail", [](const Json& args) -> Json { throw std::runtime_error(args.at(0).get<std::string>()); }},
            {"fail_oddly", [](const Json&) -> Json { throw 42; }},
            {"mark", [this](const Json&) { ++marks; return Json(); }},
        };
    }

    WindowOptions options(std::string html) {
        WindowOptions o;
        o.title = "window test";
        o.html = std::move(html);
        o.width = 400;
        o.height = 300;
        testing::use_plain_operations(o, operations());
        return o;
    }

    // Runs the window's loop on this (the main) thread while `drive` works it from another,
    // as the application's bridge and loop threads do. The loop ends when `drive` returns.
    RunEnd run_window(WindowOptions o, const std::function<void(Window&)>& drive) {
        auto window = make_webview_window(std::move(o));
        return brisklore::testing::run_window_with(*window, drive);
    }

    Reports reports;
    std::mutex mutex;
    std::vector<Json> received;
    std::atomic<int> marks{0};
};

// Calls that the test answers itself, from its own thread: the handler only keeps each
// request, as the dispatcher hands the work on without waiting for it.
class HeldCalls {
public:
    // The window's bridge: `held` names are kept for the test, the others answered at once.
    void serve(WindowOptions& o, std::vector<std::string> held, testing::PlainOperations at_once) {
        for (const auto& entry : at_once) held.push_back(entry.first);
        o.operation_names = held;
        o.on_call = [this, at_once = std::move(at_once)](BridgeRequest request) {
            const auto found = at_once.find(request.name);
            if (found != at_once.end()) {
                answer_at_once(found->second, request);
                return;
            }
            std::lock_guard lock(_mutex);
            _requests.push_back(std::move(request));
            _arrived.notify_all();
        };
    }

    // The `count` calls kept first, once they are all in.
    std::vector<BridgeRequest> take(std::size_t count) {
        std::unique_lock lock(_mutex);
        if (!_arrived.wait_for(lock, patience, [&] { return _requests.size() >= count; })) {
            throw std::runtime_error("the page's calls did not arrive");
        }
        std::vector<BridgeRequest> taken(std::make_move_iterator(_requests.begin()),
                                         std::make_move_iterator(_requests.begin() + static_cast<std::ptrdiff_t>(count)));
        _requests.erase(_requests.begin(), _requests.begin() + static_cast<std::ptrdiff_t>(count));
        return taken;
    }

private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<BridgeRequest> _requests;
};

// The bridge is there before the page's first script runs: these pages call it from <head>.
// Many calls in flight at once, each answered later from a thread of its own, in the reverse
// order: each call gets its own answer, and the window's thread stays free meanwhile.
const std::string parallel_page = R"HTML(<!doctype html><html><head><script>
  const calls = [];
  for (let i = 0; i < 40; ++i) calls.push(bridge.later(i));
  bridge.echo('free').then((a) => bridge.report('echoed', a.value));
  Promise.all(calls).then((answers) => bridge.report('answers', answers));
</script></head><body>parallel</body></html>)HTML";

TEST_F(WindowTest, ManyCallsInFlightAtOnceEachGetItsAnswerFromAnotherThread) {
    HeldCalls held;
    auto o = options(parallel_page);
    held.serve(o, {"later"}, operations());
    run_window(std::move(o), [&](Window&) {
        std::vector<BridgeRequest> calls = held.take(40);
        EXPECT_EQ(reports.wait("echoed"), "free");  // answered while the forty wait
        std::vector<std::thread> answering;
        for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
            answering.emplace_back([request = std::move(*call)] { request.reply(ok_answer(request.args.at(0).get<int>() * 2)); });
        }
        for (auto& thread : answering) thread.join();
        Json expected = Json::array();
        for (int i = 0; i < 40; ++i) expected.push_back(ok_answer(i * 2));
        EXPECT_EQ(reports.wait("answers"), expected);
    });
}

// A reply sent later from another thread reaches the page once; one dropped unsent answers
// the failure; a reply sent after its page was replaced reaches nobody, and the new page's
// own call gets its own answer.
const std::string later_page = R"HTML(<!doctype html><html><head><script>
(async () => {
  const later = bridge.later('first');
  const dropped = bridge.later('dropped');
  bridge.report('answers', { later: await later, dropped: await dropped });
})();
</script></head><body>later</body></html>)HTML";

const std::string replacing_page = R"HTML(<!doctype html><html><head><script>
  bridge.later('new page').then((a) => bridge.report('new page', a));
</script></head><body>replacing</body></html>)HTML";

TEST_F(WindowTest, RepliesSentLaterDroppedOrAfterThePageWasReplaced) {
    HeldCalls held;
    auto o = options(later_page);
    held.serve(o, {"later"}, operations());
    run_window(std::move(o), [&](Window& window) {
        std::vector<BridgeRequest> calls = held.take(2);
        std::thread([first = std::move(calls[0].reply)] {
            first(ok_answer(Json{{"n", 1}}));
            first(ok_answer(Json{{"n", 2}}));  // goes nowhere
        }).join();
        std::thread([dropped = std::move(calls[1])] {}).join();
        EXPECT_EQ(reports.wait("answers"),
                  (Json{{"later", ok_answer(Json{{"n", 1}})},
                        {"dropped", failure_answer(answer_kind::internal, "the operation ended without an answer")}}));

        // A call of a page that goes: its answer, sent once the next page has made its own call,
        // reaches neither page.
        window.load_html("<!doctype html><html><head><script>bridge.later('old page');</script></head></html>");
        BridgeRequest old_call = std::move(held.take(1)[0]);
        EXPECT_EQ(old_call.args, Json::array({"old page"}));
        window.load_html(replacing_page);
        BridgeRequest new_call = std::move(held.take(1)[0]);
        std::thread([&old_call] { old_call.reply(ok_answer("for the old page")); }).join();
        std::thread([&new_call] { new_call.reply(ok_answer("for the new page")); }).join();
        EXPECT_EQ(reports.wait("new page"), ok_answer("for the new page"));
    });
}

const std::string results_page = R"HTML(<!doctype html><html><head><script>
(async () => {
  const out = {};
  out.nothing = await bridge.nothing();
  out.fail = await bridge.fail('bad thing \u2620');
  out.odd = await bridge.fail_oddly();
  out.unknown = await bridge.call('no_such_operation');
  out.args = (await bridge.args(1, 'two', [3.5], { four: null }, true)).value;
  out.none = (await bridge.args()).value;
  const texts = ['h\u00e9llo', '\u{1F600} ok', 'quote \' " \\ back', 'line\nfeed\rcr\ttab', '\u2028\u2029',
                 '\u0000nul', '\u65e5\u672c\u8a9e', '<\/script>'];
  out.echoed = [];
  for (const t of texts) out.echoed.push((await bridge.echo(t)).value === t);
  out.structured = (await bridge.echo({ a: [1, 2.5, null, true], '\u043a\u043b\u044e\u0447': '\u0437\u043d\u0430\u0447' })).value;
  await bridge.report('results', out);
})().catch((e) => bridge.report('results', { error: String(e) }));
</script></head><body>results</body></html>)HTML";

TEST_F(WindowTest, BridgeGivesAnswersAndFailuresRefusesUnknownNamesAndKeepsTextsExact) {
    run_window(options(results_page), [&](Window&) {
        const Json out = reports.wait("results");
        ASSERT_FALSE(out.contains("error")) << out.dump();
        EXPECT_EQ(out.at("nothing"), ok_answer(nullptr));
        EXPECT_EQ(out.at("fail"), failure_answer(answer_kind::internal, "bad thing \xe2\x98\xa0"));
        EXPECT_EQ(out.at("odd"), failure_answer(answer_kind::internal, "unknown error"));
        EXPECT_EQ(out.at("unknown"), failure_answer(answer_kind::refused, "unknown operation: no_such_operation"));
        EXPECT_EQ(out.at("args"), Json::parse(R"([1, "two", [3.5], {"four": null}, true])"));
        EXPECT_EQ(out.at("none"), Json::array());
        EXPECT_EQ(out.at("echoed"), Json(std::vector<bool>(8, true)));
        EXPECT_EQ(out.at("structured"), Json::parse(R"({"a": [1, 2.5, null, true], "ключ": "знач"})"));

        // What reached C++ is the page's text, code point for code point.
        std::lock_guard lock(mutex);
        const std::vector<std::string> expected = {
            "h\xc3\xa9llo", "\xf0\x9f\x98\x80 ok", "quote ' \" \\ back", "line\nfeed\rcr\ttab", "\xe2\x80\xa8\xe2\x80\xa9",
            std::string("\0nul", 4), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "</script>"};
        ASSERT_GE(received.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(received[i], Json(expected[i])) << i;
    });
}

const std::string callback_page = R"HTML(<!doctype html><html><head><script>
  function onPushed(...args) { bridge.report('pushed', args); }
  bridge.report('ready', true);
</script></head><body>callbacks</body></html>)HTML";

TEST_F(WindowTest, PageCallbacksPushedFromAnotherThreadArriveExactly) {
    run_window(options(callback_page), [&](Window& window) {
        reports.wait("ready");
        const std::string text = "it's \\ a \"test\"\nline\rcr \xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8 </script>";
        // A page without the function ignores the push and goes on working.
        push_page_callback(window, "onNotDefined", {script_text_literal(text)});
        push_page_callback(window, "onPushed",
                           {script_text_literal(text), veltrane::to_json_text(Json(42)),
                            veltrane::to_json_text(Json("id \"\xc3\xa9\"")), veltrane::to_json_text(Json())});
        EXPECT_EQ(reports.wait("pushed"), Json::array({text, 42, "id \"\xc3\xa9\"", nullptr}));
    });
}

// A push made while the next page loads reaches that page once it has loaded, not the page it
// replaces: the live listener starts just before an unlock loads the transaction page, and the
// operations that the network kept for the cell come at once.
TEST_F(WindowTest, PageCallbackPushedWhileANewPageLoadsReachesTheNewPage) {
    run_window(options("<!doctype html><html><body>first</body></html>"), [&](Window& window) {
        window.load_html(callback_page);
        push_page_callback(window, "onPushed", {script_text_literal("kept")});
        EXPECT_EQ(reports.wait("pushed"), Json::array({"kept"}));
        // Once the page is there, pushes run at once.
        reports.clear();
        push_page_callback(window, "onPushed", {script_text_literal("then")});
        EXPECT_EQ(reports.wait("pushed"), Json::array({"then"}));
    });
}

TEST(PageCallbackTest, WritesTheGuardedCall) {
    EXPECT_EQ(guarded_call("onConsoleSyncReceived", {script_text_literal("{\"a\": 1}")}),
              "if (typeof onConsoleSyncReceived === 'function') { onConsoleSyncReceived('{\"a\": 1}'); }");
    EXPECT_EQ(guarded_call("onCellMessageReceived", {"'a'", "'b'", "'c'", "'1'", "null"}),
              "if (typeof onCellMessageReceived === 'function') { onCellMessageReceived('a', 'b', 'c', '1', null); }");
    EXPECT_EQ(guarded_call("f", {}), "if (typeof f === 'function') { f(); }");
    for (const char* bad : {"", "1f", "a.b", "f()", "x; alert(1)"}) {
        EXPECT_THROW(guarded_call(bad, {}), std::invalid_argument) << bad;
    }
}

TEST(PageCallbackTest, TextLiteralEscapesOnlyWhatItMust) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "'plain'"},
        {"back\\slash", "'back\\\\slash'"},
        {"it's", "'it\\'s'"},
        {"a\nb\rc", "'a\\nb\\rc'"},
        {"tab\t \"dq\" \xc3\xa9", "'tab\t \"dq\" \xc3\xa9'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(script_text_literal(in), out);
    EXPECT_THROW(script_text_literal("bad \xff"), std::invalid_argument);
}

TEST(PageBridgeTest, PutsThePolicyFirstInTheHeadAfterAnyDoctype) {
    const std::string meta =
        std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") + page_content_security_policy + "\">";
    const std::pair<std::string, std::string> cases[] = {
        {"<!doctype html><html><head></head></html>", "<!doctype html>" + meta + "<html><head></head></html>"},
        {"\n <!DOCTYPE HTML>\n<p>x</p>", "\n <!DOCTYPE HTML>" + meta + "\n<p>x</p>"},
        {"<p>no doctype</p>", meta + "<p>no doctype</p>"},
        {"", meta},
        {"<!doctype html", "<!doctype html" + meta},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(with_content_security_policy(in), out) << in;
}

TEST(PageBridgeTest, ReadsOnlyMessagesOfTheCurrentLoad) {
    const std::string key = new_bridge_key();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_NE(key, new_bridge_key());
    const BridgeCall call = read_bridge_call(R"({"key": ")" + key + R"(", "name": "echo", "args": [1, "x"]})", key);
    EXPECT_EQ(call.name, "echo");
    EXPECT_EQ(call.args, Json::parse(R"([1, "x"])"));

    const std::string refused[] = {
        R"({"key": ")" + new_bridge_key() + R"(", "name": "echo", "args": []})",  // an earlier page's key
        R"({"name": "echo", "args": []})",
        R"({"key": "", "name": "echo", "args": []})",
        R"({"key": ")" + key + R"(", "args": []})",
        R"({"key": ")" + key + R"(", "name": "echo", "args": {}})",
        R"({"key": ")" + key + R"(", "name": 7, "args": []})",
        R"(["echo"])",
        "not json",
        // Arguments nested far beyond the reader's limit.
        R"({"key": ")" + key + R"(", "name": "echo", "args": [)" + std::string(200000, '[') + std::string(200000, ']') + "]}",
    };
    for (const auto& message : refused) EXPECT_THROW(read_bridge_call(message, key), BridgeRefused) << message;
}

// The engine takes every setting the window gives it: it refuses none with a critical warning
// (as it does a memory threshold given before the one that it must stay under).
TEST_F(WindowTest, TheEngineRefusesNoneOfTheWindowsSettings) {
    std::atomic<int> criticals{0};
    const guint handler = g_log_set_handler(
        nullptr, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer count) {
            std::fprintf(stderr, "critical: %s\n", message);
            ++*static_cast<std::atomic<int>*>(count);
        },
        &criticals);
    make_webview_window(options("<!doctype html><p>settings</p>")).reset();
    g_log_remove_handler(nullptr, handler);
    EXPECT_EQ(criticals, 0);
}

TEST_F(WindowTest, ResizeMoveMinimiseFullScreenAndScreens) {
    run_window(options("<!doctype html><body>window</body>"), [&](Window& window) {
        const auto screens = window.screens();
        ASSERT_FALSE(screens.empty());
        EXPECT_GT(screens[0].width, 0);
        EXPECT_GT(screens[0].height, 0);

        window.resize(640, 480);
        EXPECT_TRUE(eventually([&] { return window.size() == Size{640, 480}; }));
        window.move(120, 70);
        EXPECT_TRUE(eventually([&] { return window.position() == Point{120, 70}; }));

        window.toggle_fullscreen();
        EXPECT_TRUE(eventually([&] { return window.state().fullscreen && window.size() == screens[0]; }));
        window.toggle_fullscreen();
        EXPECT_TRUE(eventually([&] { return !window.state().fullscreen && window.size() == Size{640, 480}; }));

        EXPECT_FALSE(window.state().minimized);
        window.minimize();
        EXPECT_TRUE(eventually([&] { return window.state().minimized; }));
    });
}

const std::string painted_page = R"HTML(<!doctype html><html><head><style>
  body { margin: 0; background: #20c040; }
  div { position: absolute; left: 40px; top: 40px; width: 200px; height: 120px; background: #ff0000; }
</style></head><body><div></div><script>
  requestAnimationFrame(() => requestAnimationFrame(() => bridge.report('painted', true)));
</script></body></html>)HTML";

TEST_F(WindowTest, ScreenshotShowsThePageNotABlankWindow) {
    run_window(options(painted_page), [&](Window& window) {
        reports.wait("painted");
        const auto count = [](const Image& image, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
            std::size_t n = 0;
            for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
                n += image.rgb[i] == r && image.rgb[i + 1] == g && image.rgb[i + 2] == b;
            }
            return n;
        };
        Image image;
        // The page draws a frame or two after it says so.
        EXPECT_TRUE(eventually([&] {
            image = window.screenshot();
            return count(image, 0xff, 0, 0) >= 200 * 120 && count(image, 0x20, 0xc0, 0x40) >= 10000;
        })) << "red " << count(image, 0xff, 0, 0) << ", green " << count(image, 0x20, 0xc0, 0x40);
        EXPECT_EQ(image.width, 400);
        EXPECT_EQ(image.height, 300);
    });
}

// The frame tries every way up to the bridge it can think of and tells the page what happened.
const std::string framed_page = R"HTML(<!doctype html><html><head><script>
function frameMain() {
  const tried = {};
  const attempt = (name, f) => { try { tried[name] = String(f()); } catch (e) { tried[name] = 'threw'; } };
  attempt('own bridge', () => typeof window.bridge);
  attempt('handler', () => window.webkit.messageHandlers.bridge.postMessage('{"name": "mark", "args": []}'));
  attempt('parent bridge', () => parent.bridge.mark());
  attempt('parent document', () => parent.document.body.textContent);
  attempt('top bridge', () => top.bridge.call('mark'));
  attempt('parent event', () => parent.document.dispatchEvent(new CustomEvent('brisklore-bridge-call',
      { detail: JSON.stringify({ id: 1, name: 'mark', args: [] }) })));
  attempt('own event', () => document.dispatchEvent(new CustomEvent('brisklore-bridge-call',
      { detail: JSON.stringify({ id: 1, name: 'mark', args: [] }) })));
  attempt('navigate top', () => { top.location = 'http://127.0.0.1:9/frame'; return 'assigned'; });
  parent.postMessage({ id: 1, name: 'mark', args: [] }, '*');
  setTimeout(() => parent.postMessage({ tried }, '*'), 300);
}
window.addEventListener('message', (event) => {
  if (event.data && event.data.tried) bridge.report('frame', event.data.tried);
});
</script></head><body><script>
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.srcdoc = '<script>(' + frameMain.toString() + ')();<\/script>';
  document.body.appendChild(frame);
</script></body></html>)HTML";

TEST_F(WindowTest, NavigationNewWindowsAndRemoteContentAreRefused) {
    CountingServer server;
    const std::string page = R"HTML(<!doctype html><html><head>
<script>
  const url = ')HTML" + server.url() + R"HTML(';
  const out = { blocked: [] };
  document.addEventListener('securitypolicyviolation', (e) => out.blocked.push(e.violatedDirective + ' ' + e.blockedURI));
</script>
<script src=")HTML" + server.url() + R"HTML(remote.js"></script>
<script>
  async function attempt() {
    try { await fetch(url + 'fetch'); out.fetch = 'fetched'; } catch (e) { out.fetch = 'refused'; }
    try { new WebSocket(url.replace('http', 'ws')); out.socket = 'opened'; } catch (e) { out.socket = 'refused'; }
    out.image = await new Promise((done) => {
      const image = new Image();
      image.onload = () => done('loaded');
      image.onerror = () => done('refused');
      image.src = url + 'image.png';
    });
    out.open = String(window.open(url + 'window'));
    location.href = '#section';
    out.hash = location.hash;
    const link = document.createElement('a');
    link.href = url + 'link';
    document.body.appendChild(link);
    link.click();
    link.target = '_blank';
    link.click();
    location.href = url + 'location';
    setTimeout(() => bridge.report('attempted', out), 500);
  }
</script></head><body onload="attempt()">navigation</body></html>)HTML";
    veltrane::testing::LogCapture log("brisklore");
    run_window(options(page), [&](Window& window) {
        const Json out = reports.wait("attempted");
        EXPECT_EQ(out.at("fetch"), "refused");
        EXPECT_EQ(out.at("image"), "refused");
        EXPECT_EQ(out.at("open"), "null");
        const auto blocked = out.at("blocked").get<std::set<std::string>>();
        const std::string ws = "ws" + server.url().substr(4);
        for (const auto& expected : std::vector<std::string>{"script-src-elem " + server.url() + "remote.js",
                                                             "connect-src " + server.url() + "fetch", "connect-src " + ws,
                                                             "img-src " + server.url() + "image.png"}) {
            EXPECT_TRUE(blocked.contains(expected)) << expected << " in " << out.at("blocked").dump();
        }
        EXPECT_EQ(out.at("hash"), "#section");
        // Script that the application evaluates counts as a user's gesture, so the engine's
        // pop-up blocker lets this through to the refusal of new windows.
        window.evaluate_script("bridge.report('opened', String(window.open(url + 'gesture')))");
        EXPECT_EQ(reports.wait("opened"), "null");
        // Still our page, still answering.
        window.evaluate_script("bridge.report('alive', document.body.textContent)");
        EXPECT_EQ(reports.wait("alive"), "navigation");
    });
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(log.contains("WARNING - Refused navigation to " + server.url() + "location")) << log.text();
    EXPECT_TRUE(log.contains("WARNING - Refused navigation to " + server.url() + "link")) << log.text();
    EXPECT_TRUE(log.contains("WARNING - Refused a new window for " + server.url() + "gesture")) << log.text();
}

TEST_F(WindowTest, NewPageGetsItsOwnWorkingBridge) {
    run_window(options(callback_page), [&](Window& window) {
        reports.wait("ready");
        window.load_html(R"HTML(<script>bridge.echo('second').then((a) => bridge.report('second', a.value));</script>)HTML");
        EXPECT_EQ(reports.wait("second"), "second");
    });
}

// Two loads of ours one right after the other, at every distance in time: neither is taken
// for a foreign load (refused, or loaded again under a new key), and the second page runs
// once, with a working bridge.
TEST_F(WindowTest, OwnLoadsBackToBackBothCommit) {
    veltrane::testing::LogCapture log("brisklore");
    constexpr int pairs = 20;
    run_window(options(callback_page), [&](Window& window) {
        reports.wait("ready");
        for (int i = 0; i < pairs; ++i) {
            reports.clear();
            window.load_html("<!doctype html><html><body>first</body></html>");
            std::this_thread::sleep_for(std::chrono::milliseconds(i));  // a different distance each time
            window.load_html("<script>bridge.mark().then(() => bridge.report('second', " + std::to_string(i) + "));</script>");
            EXPECT_EQ(reports.wait("second"), i);
        }
        window.load_html(R"HTML(<script>bridge.report('last', true);</script>)HTML");
        reports.wait("last");
    });
    EXPECT_EQ(marks.load(), pairs);
    EXPECT_FALSE(log.contains("Refused")) << log.text();
}

TEST_F(WindowTest, LoopEndsOnInterruptAndLaterCallsAreRefused) {
    auto window = make_webview_window(options(callback_page));
    std::thread driver([&] {
        reports.wait("ready");
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_EQ(window->run(), RunEnd::interrupted);
    driver.join();
    std::thread late([&] {
        EXPECT_THROW(window->position(), WindowClosed);
        EXPECT_THROW(window->load_html("<p>late</p>"), WindowClosed);
    });
    late.join();
}

TEST_F(WindowTest, QuitBeforeTheLoopRunsEndsItAtOnce) {
    auto window = make_webview_window(options("<p>quit</p>"));
    window->quit();
    EXPECT_EQ(window->run(), RunEnd::quit);
}


TEST_F(WindowTest, WorkQueuedJustBeforeTheLoopEndsIsRefusedNotAwaitedForEver) {
    auto window = make_webview_window(options("<p>late</p>"));
    window->quit();  // on the owner's thread before run(): the loop ends at once
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::thread caller([&window, outcome] {
        try {
            window->position();
            outcome->set_value("answered");
        } catch (const WindowClosed&) {
            outcome->set_value("closed");
        }
    });
    std::this_thread::sleep_for(200ms);  // the call is queued by now
    EXPECT_EQ(window->run(), RunEnd::quit);
    auto result = outcome->get_future();
    if (result.wait_for(10s) != std::future_status::ready) {
        caller.detach();  // stuck for good; the test has failed
        FAIL() << "the caller still waits for work the loop will never run";
    }
    caller.join();
    EXPECT_EQ(result.get(), "closed");
}

// A reply for a call of a window whose loop has ended goes nowhere, from whichever thread.
const std::string held_page = R"HTML(<!doctype html><html><head><script>
  bridge.later(0);
  setInterval(() => bridge.mark(), 20);
</script></head><body>held</body></html>)HTML";

TEST_F(WindowTest, AReplyForACallOfTheClosedWindowGoesNowhere) {
    HeldCalls held;
    auto o = options(held_page);
    held.serve(o, {"later"}, operations());
    auto window = make_webview_window(std::move(o));
    std::optional<BridgeRequest> in_flight;
    std::thread driver([&] {
        in_flight = std::move(held.take(1)[0]);
        eventually([&] { return marks > 0; });
        window->quit();
    });
    window->run();
    driver.join();
    ASSERT_TRUE(in_flight);
    std::thread([&] { EXPECT_NO_THROW(in_flight->reply(ok_answer("late"))); }).join();
    in_flight.reset();
}

TEST_F(WindowTest, MovesByDeltaFromRacingThreadsAllAddUp) {
    run_window(options("<p>drag</p>"), [&](Window& window) {
        window.move(100, 100);
        ASSERT_TRUE(eventually([&] { return window.position() == Point{100, 100}; }));
        std::vector<std::thread> draggers;
        for (int t = 0; t < 4; ++t) {
            draggers.emplace_back([&] {
                for (int i = 0; i < 25; ++i) window.move_by(1, 2);
            });
        }
        for (auto& d : draggers) d.join();
        EXPECT_TRUE(eventually([&] { return window.position() == Point{200, 300}; })) << window.position().x << ","
                                                                                        << window.position().y;
        window.move_by(-50, 0);
        EXPECT_TRUE(eventually([&] { return window.position() == Point{150, 300}; }));
    });
}

// The page is sent to a document that we did not load, by itself or by a frame allowed to
// navigate the top; either way it stays ours, with its own working bridge.
TEST_F(WindowTest, TopFrameCommitsOnlyOurOwnLoads) {
    const std::pair<const char*, const char*> attempts[] = {
        {"page", "location.href = 'about:srcdoc'"},
        {"frame",
         "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts allow-top-navigation';"
         "f.srcdoc = '<script>top.location = \"about:srcdoc\";<\\/script>'; document.body.appendChild(f);"},
    };
    for (const auto& [who, script] : attempts) {
        SCOPED_TRACE(who);
        veltrane::testing::LogCapture log("brisklore");
        reports.clear();
        run_window(options(callback_page), [&](Window& window) {
            reports.wait("ready");
            window.evaluate_script(script);
            ASSERT_TRUE(eventually([&] {
                return log.contains("WARNING - Refused a load of the page's own; the page is loaded again");
            })) << log.text();
            std::this_thread::sleep_for(300ms);
            window.evaluate_script("bridge.report('alive', document.body.textContent + ' ' + location.href)");
            EXPECT_EQ(reports.wait("alive"), "callbacks about:blank");
        });
    }
}

TEST_F(WindowTest, ContextMenuKeepsOnlyEditing) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const WebKitContextMenuAction offered[] = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,      WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,      WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD,         WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,      WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
    };
    const auto trimmed = [&](bool developer_tools) {
        WebKitContextMenu* menu = webkit_context_menu_new();
        for (const auto action : offered) {
            webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                                 ? webkit_context_menu_item_new_separator()
                                                 : webkit_context_menu_item_new_from_stock_action(action));
        }
        trim_context_menu(menu, developer_tools);
        std::vector<WebKitContextMenuAction> left;
        for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
            left.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(node->data)));
        }
        g_object_unref(menu);
        return left;
    };
    using A = std::vector<WebKitContextMenuAction>;
    EXPECT_EQ(trimmed(false), (A{WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
                                 WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                 WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
    EXPECT_EQ(trimmed(true), (A{WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
                                WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
                                WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}));
}

TEST_F(WindowTest, DroppedOnAnotherThreadTheWindowIsDestroyedOnItsOwn) {
    const std::string title = "dropped elsewhere";
    auto o = options("<p>drop</p>");
    o.title = title;
    auto window = make_webview_window(std::move(o));
    window->quit();
    window->run();
    const auto shown = [&] {
        GList* all = gtk_window_list_toplevels();
        bool found = false;
        for (GList* node = all; node != nullptr; node = node->next) {
            const char* t = gtk_window_get_title(GTK_WINDOW(node->data));
            found = found || (t != nullptr && t == title);
        }
        g_list_free(all);
        return found;
    };
    ASSERT_TRUE(shown());
    std::thread([w = std::move(window)]() mutable { w.reset(); }).join();
    EXPECT_TRUE(shown()) << "the dropping thread made GTK calls";
    EXPECT_TRUE(iterate_main_context_until(5s, [&] { return !shown(); })) << "the owner's loop did not destroy it";
}


// Pages as the renderer gives them: a fresh nonce in a policy of their own, on top of the web
// view's default one, and the nonce on every script that we wrote.
const std::string test_nonce = "dGVzdC1ub25jZS0xMjM0NQ==";

std::string under_nonce_policy(std::string html) {
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'nonce-" + test_nonce +
        "'; style-src 'unsafe-inline'; default-src 'none'; img-src data: blob:; font-src data:; frame-src 'self' "
        "about: data:; child-src about: data:; base-uri 'none'; form-action 'none'; object-src 'none'; connect-src "
        "'none'\">";
    html.insert(html.find("<head>") + 6, meta);
    // Our scripts start a line of their own; a script inside a text (a frame's content) does not.
    for (auto at = html.find("<script>\n"); at != std::string::npos; at = html.find("<script>\n", at)) {
        html.replace(at, 8, "<script nonce=\"" + test_nonce + "\">");
    }
    return html;
}

const std::string injected_page = R"HTML(<!doctype html><html><head><script>
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  window.addEventListener('load', () => {
    const slot = document.getElementById('slot');
    slot.innerHTML = '<img src="x" onerror="bridge.mark()"><a id="js" href="javascript:bridge.mark()">x</a>' +
                     '<script>bridge.mark()<\/script>';
    document.getElementById('js').click();
    const late = document.createElement('div');
    late.setAttribute('onclick', 'bridge.mark()');
    document.body.appendChild(late);
    late.click();
    setTimeout(() => bridge.report('injected', violations), 500);
  });
</script><script>bridge.mark();</script></head><body><div id="slot"></div></body></html>)HTML";

TEST_F(WindowTest, InjectedMarkupCannotRunUnderTheNoncePolicy) {
    run_window(options(under_nonce_policy(injected_page)), [&](Window& window) {
        const Json violations = reports.wait("injected");
        EXPECT_FALSE(violations.empty());
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(marks, 0) << "an injected script reached the bridge";
        window.evaluate_script("bridge.mark().then(() => bridge.report('alive', true))");
        EXPECT_EQ(reports.wait("alive"), true);
        EXPECT_EQ(marks, 1);
    });
}

// The frame tries from a page as it is and from a page under the nonce policy. A frame given
// inline content inherits the page's policies: its scripts run with the page's nonce, which the
// page hands on to them.
TEST_F(WindowTest, SandboxedFrameFindsNoWayToTheBridgeTheParentOrTheTop) {
    std::string nonce_page = under_nonce_policy(framed_page);
    const std::string plain = "frame.srcdoc = '<script>(";
    nonce_page.replace(nonce_page.find(plain), plain.size(),
                       "frame.srcdoc = '<script nonce=\"' + document.currentScript.nonce + '\">(");
    for (const auto& page : {framed_page, nonce_page}) {
        SCOPED_TRACE(page.substr(0, 60));
        reports.clear();
        marks = 0;
        run_window(options(page), [&](Window& window) {
            const Json tried = reports.wait("frame");
            EXPECT_EQ(tried.at("own bridge"), "undefined");
            for (const char* way : {"handler", "parent bridge", "parent document", "top bridge", "parent event"}) {
                EXPECT_EQ(tried.at(way), "threw") << way;
            }
            // Give any call that did get through time to land, then show that the page still works.
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(marks, 0);
            window.evaluate_script("bridge.mark().then(() => bridge.report('alive', location.href))");
            EXPECT_EQ(reports.wait("alive"), "about:blank");
            EXPECT_EQ(marks, 1);
        });
    }
}


// ---- The keyboard ----

// A field that takes the keys as the page loads, and reports what was typed into it on Enter.
const std::string typing_page = R"HTML(<!doctype html><html><head></head><body><input id="field" autofocus>
<script>
  const field = document.getElementById('field');
  field.addEventListener('keydown', (event) => { if (event.key === 'Enter') bridge.report('typed', field.value); });
  field.focus();
  bridge.report('ready', true);
</script></body></html>)HTML";

struct KeysCase {
    const char* label;
    bool native_splash;
    // What the window goes through before the typing page comes.
    std::function<void(Window&, Reports&)> before;
};

// Keys typed on the window as soon as a page has loaded reach the page's focused field, without
// a click: after the native splash has handed its window over, and after an outside view that
// had the keys has gone with the page that showed it.
TEST_F(WindowTest, KeysReachThePagesFocusedFieldWithoutAClick) {
    const std::vector<KeysCase> cases = {
        {"the native splash handed its window over", true,
         [](Window& window, Reports& reports) {
             reports.wait("first");
             window.uncover();
         }},
        {"an outside view had the keys", false,
         [](Window& window, Reports& reports) {
             reports.wait("first");
             window.evaluate_script("bridge.call('window.show_outside', '<input autofocus>', 0, 0, 200, 100)"
                                    ".then(() => bridge.report('shown', true))");
             reports.wait("shown");
             on_gtk_main([] {  // as a click into it would
                 int views = 0;
                 GtkWidget* outside = find_widget(shown_toplevel(), [&](GtkWidget* w) {
                     return WEBKIT_IS_WEB_VIEW(w) && ++views == 2;
                 });
                 ASSERT_NE(outside, nullptr);
                 gtk_widget_grab_focus(outside);
             });
         }},
    };
    const std::string first_page =
        "<!doctype html><html><head><script>bridge.report('first', true);</script></head><body>first</body></html>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reports.clear();
        auto o = options(first_page);
        if (c.native_splash) {
            NativeSplashLook look;
            look.title = "window test";
            o.native_splash = show_native_splash(look);
            ASSERT_TRUE(o.native_splash);
        }
        run_window(std::move(o), [&](Window& window) {
            c.before(window, reports);
            window.load_html(typing_page);
            reports.wait("ready");
            on_gtk_main([] { testing::type_keys(shown_toplevel(), {"a", "b", "c", "Return"}); });
            Json typed;
            EXPECT_NO_THROW(typed = reports.wait("typed", 10s)) << c.label << ": no key reached the field";
            EXPECT_EQ(typed, "abc") << c.label;
        });
    }
}


// ---- Outside content and the engine's own processes ----

// The state letter of a process (R running, S sleeping, Z ended but not yet reaped), and its parent;
// 0 when there is no such process.
std::pair<char, pid_t> process_state(pid_t pid, std::string* name = nullptr) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {0, 0};
    // pid (comm) state ppid ...
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {0, 0};
    if (name != nullptr) *name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return {state, parent};
}

// The engine's web processes that this test process started.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::string name;
        const auto [state, parent] = process_state(pid, &name);
        if (state != 0 && state != 'Z' && parent == ::getpid() && name == "WebKitWebProces") found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

TEST(OutsidePageTest, BlanksLinkAndMetaTagsAndGivesScriptsTheNonce) {
    const std::pair<const char*, const char*> cases[] = {
        {"<link rel=preconnect href=//x>", " "},
        {"a<LiNk REL=preconnect>b", "a b"},
        {"<link/rel=preconnect>", " "},
        {"<meta\fhttp-equiv=refresh>", " "},
        {"</link></META>", "  "},
        {"<<link>", "< "},
        {"<<meta>link rel=preconnect>", "< link rel=preconnect>"},  // no new tag from the join
        {"<li<link>nk>", "<li nk>"},  // the engine reads one tag "li<link"; either way no link
        {"<link<meta> rel=preconnect>", "  rel=preconnect>"},  // not `<link ` once the meta is gone
        {"<script<link>x", "<script nonce=N  x"},
        {"<link title=\"a>b\" rel=preconnect>after", " after"},
        {"<meta content = 'x>y'>after", " after"},
        {"<link rel=preconnect href=\"never closed", " "},
        {"<linked><metadata>", "<linked><metadata>"},
        {"<script>a</script>", "<script nonce=N >a</script>"},
        {"<SCRIPT/nonce=theirs src=x>", "<SCRIPT nonce=N /nonce=theirs src=x>"},
        {"<a title=\"<script>\">", "<a title=\"<script nonce=N >\">"},
        {"<a title=\"<script\">", "<a title=\"<script\">"},  // a tag named `script"`, for the engine too
        {"a < b <3 <", "a < b <3 <"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(neutralise_outside_markup(input, "N"), expected) << input;
}

// What the engine itself makes of hostile markup once it is neutralised: no link or meta
// element, however the markup tries to hide one from a reader that tracks the tokenizer's
// state, and the frame's nonce on every script.
TEST_F(WindowTest, NeutralisedOutsideMarkupHasNoLinkOrMetaForTheEngine) {
    const std::vector<std::string> hostile = {
        "<link rel=preconnect href=http://127.0.0.1:9/>",
        "<LINK REL=\"preconnect\" HREF=\"http://127.0.0.1:9/\">",
        "<link\nrel=preconnect href=//a><link\trel=dns-prefetch href=//b><link/rel=prefetch href=//c>",
        "<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.1:9/\"><META HTTP-EQUIV=x-dns-prefetch-control content=on>",
        "<!--><link rel=preconnect href=//a>-->",
        "<<meta>link rel=preconnect href=//a><l<link>ink rel=preconnect href=//b>",
        "<link<meta> rel=preconnect href=//a><LINK<link> rel=preconnect href=//b>",
        "<script>'<!--'</script><link rel=preconnect href=//a>-->",
        "<svg><style><p><link rel=preconnect href=//a></style></svg>",
        "<math><mtext><table><mglyph><style><link rel=preconnect href=//a></style></mglyph></table></mtext></math>",
        "<noscript><link rel=preconnect href=//a></noscript>",
        "<title></title><link rel=preconnect href=//a><textarea><link rel=preconnect></textarea><link rel=preconnect>",
        "<a title=\"</a><link rel=preconnect href=//a>\">x</a><link rel=preconnect href=//b>",
        "<![CDATA[<link rel=preconnect href=//a>]]><?x <meta http-equiv=refresh content=0>?>",
        "<div><svg><script>1</script></svg><script nonce=theirs>2</script><SCRIPT/src=x></SCRIPT></div>",
    };
    Json marked = Json::array();
    for (const auto& html : hostile) marked.push_back(neutralise_outside_markup(html, "frame-nonce"));
    // As a literal inside the test page's script: no `<` that could end it.
    std::string cases;
    for (const char c : veltrane::to_json_text(marked)) cases += c == '<' ? std::string("\\u003c") : std::string(1, c);
    const std::string page = R"HTML(<!doctype html><html><head><script>
  const cases = )HTML" + cases + R"HTML(;
  const found = [];
  let done = 0;
  cases.forEach((html, i) => {
    const frame = document.createElement('iframe');
    // Not sandboxed, so that the test page can look inside; nothing in it runs without the nonce.
    frame.srcdoc = html;
    frame.onload = () => {
      const doc = frame.contentDocument;
      const scripts = [...doc.querySelectorAll('script')];
      found[i] = { elements: doc.querySelectorAll('link, meta').length,
                   scripts: scripts.length, without: scripts.filter((s) => s.getAttribute('nonce') !== 'frame-nonce').length };
      if (++done === cases.length) bridge.report('found', found);
    };
    document.documentElement.appendChild(frame);
  });
</script></head><body></body></html>)HTML";
    run_window(options(under_nonce_policy(page)), [&](Window&) {
        const Json found = reports.wait("found");
        ASSERT_EQ(found.size(), hostile.size());
        for (std::size_t i = 0; i < hostile.size(); ++i) {
            EXPECT_EQ(found[i].at("elements"), 0) << hostile[i];
            EXPECT_EQ(found[i].at("without"), 0) << hostile[i];
        }
        EXPECT_EQ(found.back().at("scripts"), 3);
    });
}

// Nothing that a page or its outside content asks for leaves the web views: a preconnect, a
// link made by a script (which no filtering of the markup can catch) and a DNS prefetch all go
// to the views' closed proxy, and the listener that they name never hears of them.
TEST_F(WindowTest, PreconnectsFromThePageAndFromOutsideContentReachNoListener) {
    CountingServer server;
    const std::string links = "<link rel=preconnect href=\"" + server.url() + "\"><link rel=dns-prefetch href=\"" +
                              server.url() + "\"><script>for (const rel of ['preconnect', 'preload', 'prefetch']) {"
                              "const l = document.createElement('link'); l.rel = rel; l.as = 'fetch';"
                              "l.href = '" + server.url() + "' + rel; document.head.appendChild(l); }</script>";
    const std::string page = "<!doctype html><html><head>" + links +
                             "<script>bridge.report('loaded', true);</script></head><body></body></html>";
    run_window(options(page), [&](Window& window) {
        reports.wait("loaded");
        window.evaluate_script("bridge.call('window.show_outside', " + veltrane::to_json_text(Json(links)) +
                               ", 0, 0, 200, 100).then(() => bridge.report('shown', true))");
        reports.wait("shown");
        // The engine opens a preconnect at once; give it ample time to try.
        std::this_thread::sleep_for(2s);
    });
    EXPECT_EQ(server.connections(), 0);
}

void kill_web_processes() {
    const auto processes = web_processes();
    ASSERT_FALSE(processes.empty());
    for (const pid_t pid : processes) ::kill(pid, SIGKILL);
}

const std::string marking_page = "<!doctype html><html><head><script>bridge.mark();</script></head><body>mine</body></html>";

std::size_t count_records(const veltrane::testing::LogCapture& log, const std::string& record) {
    const auto records = log.records();
    return static_cast<std::size_t>(std::count(records.begin(), records.end(), record));
}

// The native message that takes a given-up page's place: its button, or null while none shows.
GtkWidget* failure_button(const char* label) {
    GtkWidget* found = nullptr;
    on_gtk_main([&] { found = find_button(shown_toplevel(), label); });
    return found;
}

// A page of ours whose web process is killed comes back by itself, with a working bridge.
TEST_F(WindowTest, PageIsLoadedAgainWhenItsWebProcessDies) {
    veltrane::testing::LogCapture log("brisklore");
    run_window(options(marking_page), [&](Window& window) {
        ASSERT_TRUE(eventually([&] { return marks == 1; }));
        kill_web_processes();
        ASSERT_TRUE(eventually([&] { return marks == 2; })) << log.text();
        EXPECT_TRUE(log.contains("WARNING - The page's web process ended (it crashed); the page is loaded again"))
            << log.text();
        window.evaluate_script("bridge.report('alive', document.body.textContent)");
        EXPECT_EQ(reports.wait("alive"), "mine");
    });
}

// Crashes that are not close together never give the page up: it comes back each time.
TEST_F(WindowTest, APageWhoseProcessEndsNowAndThenComesBackEachTime) {
    veltrane::testing::LogCapture log("brisklore");
    auto o = options(marking_page);
    o.page_crash_limit = {.crashes = 2, .within = 1s};
    run_window(std::move(o), [&](Window&) {
        ASSERT_TRUE(eventually([&] { return marks == 1; }));
        for (int loads = 2; loads <= 5; ++loads) {
            std::this_thread::sleep_for(1200ms);  // more than the limit's time since the last crash
            kill_web_processes();
            ASSERT_TRUE(eventually([&] { return marks == loads; })) << log.text();
        }
        EXPECT_EQ(count_records(log, "WARNING - The page's web process ended (it crashed); the page is loaded again"), 4u)
            << log.text();
        EXPECT_EQ(failure_button("_Reload"), nullptr);
    });
}

// Crashes close together give the page up: a native message takes its place, never a blank
// window, and its Reload loads the page again and counts crashes anew.
TEST_F(WindowTest, CrashesCloseTogetherShowANativeMessageWhoseReloadBringsThePageBack) {
    veltrane::testing::LogCapture log("brisklore");
    auto o = options(marking_page);
    o.page_crash_limit = {.crashes = 2, .within = std::chrono::minutes(10)};
    run_window(std::move(o), [&](Window& window) {
        ASSERT_TRUE(eventually([&] { return marks == 1; }));
        kill_web_processes();
        ASSERT_TRUE(eventually([&] { return marks == 2; })) << log.text();
        kill_web_processes();
        ASSERT_TRUE(eventually([&] { return failure_button("_Reload") != nullptr; })) << log.text();
        EXPECT_TRUE(log.contains("ERROR - The page's web process ended (it crashed) 2 times within 600 s; the window asks "
                                 "the user to reload the page or quit"))
            << log.text();
        EXPECT_NE(failure_button("_Quit"), nullptr);
        std::set<std::uint32_t> colours;
        ASSERT_TRUE(eventually([&] {
            const Image image = window.screenshot();
            for (std::size_t at = 0; at + 2 < image.rgb.size(); at += 3) {
                colours.insert(std::uint32_t(image.rgb[at]) << 16 | std::uint32_t(image.rgb[at + 1]) << 8 | image.rgb[at + 2]);
            }
            return colours.size() > 2;  // the message's text on its background
        }));
        EXPECT_EQ(marks, 2);

        on_gtk_main([] { testing::click(find_button(shown_toplevel(), "_Reload")); });
        ASSERT_TRUE(eventually([&] { return marks == 3; })) << log.text();
        EXPECT_TRUE(log.contains("INFO - The page is loaded again at the user's request"));
        EXPECT_EQ(failure_button("_Reload"), nullptr);
        window.evaluate_script("bridge.report('alive', document.body.textContent)");
        EXPECT_EQ(reports.wait("alive"), "mine");

        kill_web_processes();
        ASSERT_TRUE(eventually([&] { return marks == 4; })) << log.text();
    });
}

// Quit in the message ends the window as its close button does.
TEST_F(WindowTest, QuitInTheMessageOfAGivenUpPageClosesTheWindow) {
    veltrane::testing::LogCapture log("brisklore");
    auto o = options(marking_page);
    o.page_crash_limit = {.crashes = 1, .within = std::chrono::minutes(10)};
    const RunEnd end = run_window(std::move(o), [&](Window&) {
        ASSERT_TRUE(eventually([&] { return marks == 1; }));
        kill_web_processes();
        ASSERT_TRUE(eventually([&] { return failure_button("_Quit") != nullptr; })) << log.text();
        on_gtk_main([] { testing::click(find_button(shown_toplevel(), "_Quit")); });
    });
    EXPECT_EQ(end, RunEnd::closed);
    EXPECT_TRUE(log.contains("INFO - The user quits after the page stopped working")) << log.text();
    EXPECT_EQ(marks, 1);
}

// Outside content runs in a web process of its own: a page that never returns (once drawn) leaves
// ours answering, and closing it ends its process.
TEST_F(WindowTest, HungOutsideContentLeavesThePageWorking) {
    run_window(options(callback_page), [&](Window& window) {
        reports.wait("ready");
        window.evaluate_script(
            "bridge.call('window.show_outside', '<style>html{background:rgb(0,0,200)}</style>"
            "<script>requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => { for (;;) {} }, 100)));</script>', "
            "10, 10, 200, 100)");
        // Drawn, and then busy for good: its process is the one that keeps running.
        ASSERT_TRUE(eventually([&] {
            const Image image = window.screenshot();
            const std::size_t at = (50 * static_cast<std::size_t>(image.width) + 50) * 3;
            return image.rgb.size() > at + 2 && image.rgb[at] == 0 && image.rgb[at + 1] == 0 && image.rgb[at + 2] == 200;
        }));
        pid_t busy = 0;
        std::map<pid_t, int> running_in_a_row;
        ASSERT_TRUE(eventually([&] {
            for (const pid_t pid : web_processes()) {
                auto& row = running_in_a_row[pid];
                row = process_state(pid).first == 'R' ? row + 1 : 0;
                if (row >= 10) busy = pid;
            }
            return busy != 0;
        }));
        for (int i = 0; i < 3; ++i) {
            reports.clear();
            window.evaluate_script("bridge.call('window.place_outside', 20, 20, 150, 80)"
                                   ".then(() => bridge.echo(document.body.textContent))"
                                   ".then((echoed) => bridge.report('alive', echoed.value))");
            EXPECT_EQ(reports.wait("alive"), "callbacks");
        }
        window.evaluate_script("bridge.call('window.close_outside').then(() => bridge.report('closed', true))");
        reports.wait("closed");
        EXPECT_TRUE(eventually([&] {
            const char state = process_state(busy).first;
            return state == 0 || state == 'Z';
        }));
    });
}

TEST_F(WindowTest, OutsideCallsWithBadArgumentsAreRefused) {
    run_window(options(callback_page), [&](Window& window) {
        reports.wait("ready");
        window.evaluate_script(R"JS(
          const tries = [['window.show_outside', 42, 0, 0, 10, 10], ['window.show_outside', 'x', 0, 0, 10],
                         ['window.place_outside', 0, 0, 'wide', 10], ['window.place_outside', 0, 0, 1e300, 10],
                         ['window.close_outside', 1], ['window.other']];
          Promise.all(tries.map((t) => bridge.call(...t).then((a) => a.ok ? 'answered' : a.error.text)))
            .then((out) => bridge.report('refused', out));
        )JS");
        EXPECT_EQ(reports.wait("refused"),
                  Json::array({"bad arguments for window.show_outside", "bad arguments for window.show_outside",
                               "bad arguments for window.place_outside", "bad arguments for window.place_outside",
                               "bad arguments for window.close_outside", "unknown operation: window.other"}));
    });
}

}  // namespace
}  // namespace brisklore
