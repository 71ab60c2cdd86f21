// The page templates in the real window: rendered by the real renderer, shown by the web view,
// with a scripted set of bridge operations standing in for the application: each answers a
// value, or fails as an operation fails (OperationFailed, with its kind, text and value). Each
// test drives a page through its own script and reads what it shows.

#include "app/bridge/page_renderer.hpp"
#include "app/bridge/page_variables.hpp"
#include "app/bridge/phrase_check.hpp"
#include "app/webview/page_callback.hpp"
#include "app/webview/webview_window.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/page_reports.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/x_pointer.hpp"
#include "veltrane/base64.hpp"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>

namespace brisklore {
namespace {

using veltrane::Json;
using namespace std::chrono_literals;

// A hang guard only: WebKit under the sanitizers, on a busy machine, is slow to start.
constexpr auto patience = 90s;

// A scripted failure among an operation's answers: the stand-in throws it as the operation would.
Json failure(std::string_view kind, const std::string& text, Json value = nullptr) {
    return Json{{"scripted failure", {{"kind", std::string(kind)}, {"text", text}, {"value", std::move(value)}}}};
}

Json answered(const Json& scripted) {
    if (!scripted.is_object() || !scripted.contains("scripted failure")) return scripted;
    const Json& f = scripted.at("scripted failure");
    throw OperationFailed(f.at("kind").get<std::string>(), f.at("text").get<std::string>(), f.at("value"));
}

// Every operation of the bridge; the ones a test does not script answer null.
const std::vector<std::string> catalogue = {
    "splash_loaded", "minimize_window", "maximize_window", "drag_window", "move_to_home", "move_to_tx",
    "move_to_settings", "copy_to_clipboard", "close", "connect_cell", "set_vault_password", "unlock_vault",
    "reset_to_mnemonic", "create_community_cell", "send_verification_email", "verify_email_code",
    "get_cell_credentials", "load_test_html", "delete_cell", "disconnect_cell", "add_sub_cell", "delete_sub_cell",
    "verify_ownership", "verify_legal_entity", "console_activate_tx", "console_list_cells", "console_list_agents",
    "console_cell_status", "console_stream", "connect_to_agent", "console_sync_since", "console_sync_entry", "agent_page_request",
    "get_preferences", "set_preference", "check_recovery_phrase"};

// The application as the pages see it: scripted answers, every call recorded, plus two
// operations of the test's own: `report` (a page tells the test a value) and `pwned` (what
// injected script would call, if any ever ran). Stand-ins answer on the window's thread; a slow
// one (that waits, as a real operation's work does) answers from a thread of its own, so that
// the page runs on meanwhile.
class ScriptedApp {
public:
    using Answer = std::function<Json(const Json& args)>;

    ~ScriptedApp() {
        for (auto& worker : _workers) worker.join();
    }

    void answer(const std::string& name, Answer answer, bool slow = false) {
        std::lock_guard lock(_mutex);
        _answers[name] = std::move(answer);
        if (slow) _slow.insert(name);
    }
    // Answers the calls of `name` with these values in turn, the last one from then on; a
    // `failure(...)` among them is thrown.
    void answer_with(const std::string& name, std::vector<Json> values, std::chrono::milliseconds delay = 0ms) {
        auto next = std::make_shared<std::size_t>(0);
        answer(name, [values = std::move(values), delay, next](const Json&) {
            std::this_thread::sleep_for(delay);
            const Json value = values.at(std::min(*next, values.size() - 1));
            ++*next;
            return answered(value);
        }, delay > 0ms);
    }

    std::vector<Json> calls(const std::string& name) {
        std::lock_guard lock(_mutex);
        return _calls[name];
    }
    // Waits until `name` has been called `count` times; returns the arguments of the last.
    Json wait_call(const std::string& name, std::size_t count = 1) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, patience, [&] { return _calls[name].size() >= count; })) {
            throw std::runtime_error("the page did not call " + name);
        }
        return _calls[name][count - 1];
    }
    Json wait_report(const std::string& key, std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        if (!_changed.wait_for(lock, limit, [&] { return _reports.contains(key); })) {
            throw std::runtime_error("no report " + key);
        }
        return _reports.at(key);
    }
    std::vector<Json> injected() {
        std::lock_guard lock(_mutex);
        return _pwned;
    }

    // The window's bridge: the stand-ins, the slow ones on threads of their own.
    void use_in(WindowOptions& options) {
        brisklore::testing::use_plain_operations(options, operations());
        options.on_call = [this, plain = std::move(options.on_call)](BridgeRequest request) {
            std::unique_lock lock(_mutex);
            if (_slow.contains(request.name)) {
                _workers.emplace_back([plain, request = std::move(request)]() mutable { plain(std::move(request)); });
                return;
            }
            lock.unlock();
            plain(std::move(request));
        };
    }

private:
    brisklore::testing::PlainOperations operations() {
        brisklore::testing::PlainOperations out;
        for (const auto& name : catalogue) {
            out[name] = [this, name](const Json& args) -> Json {
                Answer answer;
                {
                    std::lock_guard lock(_mutex);
                    _calls[name].push_back(args);
                    _changed.notify_all();
                    const auto found = _answers.find(name);
                    if (found != _answers.end()) answer = found->second;
                }
                return answer ? answer(args) : Json();
            };
        }
        out["report"] = [this](const Json& args) {
            std::lock_guard lock(_mutex);
            _reports[args.at(0).get<std::string>()] = args.at(1);
            _changed.notify_all();
            return Json();
        };
        out["pwned"] = [this](const Json& args) {
            std::lock_guard lock(_mutex);
            _pwned.push_back(args);
            return Json();
        };
        return out;
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, Answer> _answers;
    std::set<std::string, std::less<>> _slow;
    std::vector<std::thread> _workers;
    std::map<std::string, std::vector<Json>> _calls;
    std::map<std::string, Json> _reports;
    std::vector<Json> _pwned;
};

// One page in the window, driven from the test's thread.
class Page {
public:
    Page(Window& window, ScriptedApp& app) : _window(window), _app(app) {}

    // Runs an expression (it may await) in the page and returns its value as JSON.
    Json eval(const std::string& expression) {
        const std::string key = "eval-" + std::to_string(++_last);
        _window.evaluate_script("(async () => (" + expression + "))().then("
                                "(v) => bridge.report('" + key + "', {ok: true, value: v === undefined ? null : v}),"
                                "(e) => bridge.report('" + key + "', {ok: false, error: String(e)}));");
        const Json reply = _app.wait_report(key, std::chrono::duration_cast<std::chrono::milliseconds>(patience));
        if (!reply.at("ok").get<bool>()) throw std::runtime_error("page script failed: " + reply.at("error").get<std::string>());
        return reply.at("value");
    }
    // Waits until the condition holds in the page; the page may not have loaded yet.
    void wait_until(const std::string& condition) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            const std::string key = "poll-" + std::to_string(++_last);
            _window.evaluate_script("try { if (" + condition + ") bridge.report('" + key + "', true); } catch (e) {}");
            try {
                _app.wait_report(key, 150ms);
                return;
            } catch (const std::runtime_error&) {
            }
        }
        throw std::runtime_error("the page never met: " + condition);
    }
    // Shows another page in the same window and waits for its scripts.
    void load(std::string html, const std::string& ready = "typeof ui === 'object'") {
        eval("window.replacedPage = true");
        _window.load_html(std::move(html));
        wait_until("!window.replacedPage && document.readyState === 'complete' && (" + ready + ")");
    }
    // Lets the page run what it has queued: two animation frames and a bridge round trip.
    void settle() { eval("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))"); }
    std::string text(const std::string& selector) {
        return eval("document.querySelector(" + Json(selector).dump() + ").textContent").get<std::string>();
    }
    Window& window() { return _window; }

private:
    Window& _window;
    ScriptedApp& _app;
    int _last = 0;
};

class PagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
        // The application's own check of a recovery phrase, as its bridge operation answers it.
        app.answer("check_recovery_phrase", [](const Json& args) {
            const Json& typing = args.at(1);
            return recovery_phrase_check(args.at(0).get<std::string>(), typing.is_null() ? 0 : typing.get<std::size_t>());
        });
    }

    std::string render(const std::string& name, const Json& variables = Json::object()) {
        return renderer.render(name, variables);
    }

    // Shows the page in a window of the given size, on this (the main) thread, while `drive`
    // works it from another.
    void run_page(std::string html, const std::function<void(Page&)>& drive, int width = 1250, int height = 750,
                  const std::string& ready = "typeof ui === 'object'", bool dark = false) {
        WindowOptions options;
        options.title = "pages test";
        options.html = std::move(html);
        options.width = width;
        options.height = height;
        app.use_in(options);
        options.outside_memory_limit_mb = outside_memory_limit_mb;
        auto window = make_webview_window(std::move(options));
        // The web view follows the GTK theme's dark preference for prefers-color-scheme.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
        brisklore::testing::run_window_with(*window, [&](Window&) {
            Page page(*window, app);
            page.wait_until("document.readyState === 'complete' && (" + ready + ")");
            drive(page);
        });
    }

    void expect_nothing_injected(Page& page) {
        page.settle();
        EXPECT_EQ(app.injected(), std::vector<Json>{});
        // Our scripts carry the load's nonce; nothing else became an element that runs script.
        EXPECT_EQ(page.eval("[...document.querySelectorAll('script')].filter((s) => !s.nonce).length"), 0);
        EXPECT_EQ(page.eval("document.querySelectorAll('img[src=\"x\"], svg[onload], [onerror], [onload], "
                            "a[href^=\"javascript:\"], iframe:not([sandbox=\"allow-scripts\"])').length"),
                  0);
    }

    PageRenderer renderer{veltrane::testing::source_dir() / "templates"};
    ScriptedApp app;
    unsigned outside_memory_limit_mb = WindowOptions{}.outside_memory_limit_mb;
};

// Texts that would run script, break out of an attribute or a script block, or be taken for a
// template tag, if any place put them into the page as markup.
const std::vector<std::string> hostile = {
    "<script>bridge.pwned('script')</script>",
    "\"><img src=x onerror=\"bridge.pwned('img')\">",
    "'><svg onload=bridge.pwned('svg')>",
    "</script><script>bridge.pwned('end-of-script')</script>",
    "{{nonce}} {{x}} {{{page_data}}}",
    "line\u2028separator\u2029paragraph",
    "<a href=\"javascript:bridge.pwned('href')\">link</a>",
    std::string(2000, 'W') + "<b onmouseover=bridge.pwned('long')>long</b>",
};

const std::string& pick(std::size_t i) { return hostile[i % hostile.size()]; }

// Every page variable and list field hostile, shifted by `shift` so that each text meets each
// field over the runs; with `empty`, empty lists and null statuses instead.
Json hostile_variables(std::size_t shift, bool empty) {
    Json cells = Json::array();
    Json info = Json::object();
    if (!empty) {
        for (std::size_t i = 0; i < hostile.size(); ++i) {
            cells.push_back({{"cell_id", pick(i + shift)}, {"operator", pick(i + shift + 1)}, {"dns", pick(i)}, {"legal", i % 2}});
            info[pick(i + shift)] = pick(i + shift + 2);
        }
        info["public_key"] = pick(shift + 3);
    }
    return {{"host", pick(shift)},
            {"operator", pick(shift + 1)},
            {"cell_type", empty ? std::string("business") : pick(shift + 2)},
            {"cells", cells},
            {"dns_status", empty ? Json() : Json(pick(shift + 4))},
            {"legal_status", empty ? Json() : Json(pick(shift + 5))},
            {"has_mnemonic", true},
            {"dns_challenge", empty ? Json() : Json(pick(shift + 6))},
            {"cell_info", info}};
}

TEST_F(PagesTest, HostileValuesShowAsTextAndRunNothing) {
    const std::vector<std::string> pages = {"splash.html", "home.html", "unlock.html", "tx.html", "settings.html",
                                            "test_html_sdk.html"};
    // Lists from the network are as hostile as the variables.
    Json agents = Json::array();
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        agents.push_back({{"agent_id", pick(i)}, {"name", pick(i + 1)}, {"logo", i % 2 ? "javascript:bridge.pwned('logo')" : pick(i)},
                          {"version", pick(i + 2)}, {"creator", pick(i + 3)}, {"author", pick(i + 4)},
                          {"terms", "javascript:bridge.pwned('terms')"}, {"privacy_policy", pick(i + 5)}, {"dns", 1}, {"legal", pick(i)}});
    }
    agents.push_back({{"agent_id", "x"}, {"name", nullptr}, {"logo", "data:text/html,<script>bridge.pwned('data')</script>"}});
    app.answer_with("console_list_agents", {agents});
    std::string hostile_phrase;
    for (const auto& text : hostile) hostile_phrase += text + " ";
    app.answer_with("get_cell_credentials", {{{"mnemonic", hostile_phrase}}});

    run_page(render("splash.html", hostile_variables(0, false)), [&](Page& page) {
        for (const auto& [shift, empty] : std::vector<std::pair<std::size_t, bool>>{{0, false}, {4, false}, {0, true}}) {
            const Json variables = hostile_variables(shift, empty);
            for (const auto& name : pages) {
                SCOPED_TRACE(name + " shift " + std::to_string(shift) + (empty ? " empty" : ""));
                page.load(render(name, variables), name == "splash.html" ? "true" : "typeof ui === 'object'");
                if (name == "tx.html" || name == "settings.html") {
                    EXPECT_EQ(page.text("#host"), variables["host"].get<std::string>());
                    EXPECT_EQ(page.text("#operator"), variables["operator"].get<std::string>());
                    EXPECT_EQ(page.text("#cell-type"), variables["cell_type"].get<std::string>());
                }
                if (name == "tx.html") {
                    page.wait_until("!document.querySelector('#panel-agents .spinner')");
                    for (const auto& cell : variables["cells"]) {
                        EXPECT_TRUE(page.eval("document.getElementById('panel-cells').textContent.includes(" +
                                              cell["cell_id"].dump() + ")").get<bool>());
                    }
                    if (!empty) {
                        EXPECT_TRUE(page.eval("document.getElementById('panel-agents').textContent.includes(" +
                                              Json(pick(1)).dump() + ")").get<bool>());
                    }
                    EXPECT_EQ(page.eval("document.querySelectorAll('#panel-agents img').length"), 0);
                    // Pushed texts from the live listener and the dashboard.
                    const Json operation = {{"type", pick(shift)}, {"data", pick(shift + 1)}};
                    push_page_callback(page.window(), "onConsoleSyncReceived", {script_text_literal(veltrane::to_json_text(operation))});
                    push_page_callback(page.window(), "onCellMessageReceived",
                                       {script_text_literal(pick(shift + 2)), script_text_literal(pick(shift + 3)),
                                        script_text_literal(pick(shift + 4)), script_text_literal(pick(shift + 5)), "null"});
                    push_page_callback(page.window(), "onDashboardHtmlReceived",
                                       {Json("<script>parent.bridge.pwned('dashboard')</script>" + pick(shift)).dump()});
                    page.wait_until("document.querySelectorAll('#feed-list li').length === 1 && "
                                    "document.querySelectorAll('#messages-list li').length === 1");
                    EXPECT_TRUE(page.eval("document.getElementById('feed-list').textContent.includes(" + Json(pick(shift)).dump() + ")").get<bool>());
                    EXPECT_TRUE(page.eval("document.querySelector('#messages-list .message-text').textContent === " + Json(pick(shift + 4)).dump()).get<bool>());
                    // The dashboard opened, and its HTML stayed out of the page.
                    EXPECT_FALSE(page.eval("document.getElementById('overlay').hidden").get<bool>());
                    EXPECT_EQ(page.eval("document.querySelectorAll('#frame-host *, iframe').length"), 0);
                }
                if (name == "settings.html") {
                    if (!empty) {
                        EXPECT_TRUE(page.eval("document.getElementById('cell-info').textContent.includes(" + Json(pick(shift + 2)).dump() + ")").get<bool>());
                    }
                    page.eval("document.getElementById('phrase-toggle').click()");
                }
                expect_nothing_injected(page);
            }
        }
    }, 1250, 750, "true");
}

// An agent's page that tries every way out of its frame.
const std::string escaping_agent = R"HTML(<!doctype html><html><body><p>agent</p><script>
const out = {};
out.bridge = typeof bridge;
try { parent.bridge.pwned('parent-bridge'); out.parentBridge = 'called'; } catch (e) { out.parentBridge = 'blocked'; }
try { top.bridge.pwned('top-bridge'); out.topBridge = 'called'; } catch (e) { out.topBridge = 'blocked'; }
try { out.parentDocument = parent.document.body.textContent.length; } catch (e) { out.parentDocument = 'blocked'; }
try { parent.document.dispatchEvent(new CustomEvent('brisklore-bridge-call', { detail: JSON.stringify({ id: 1, name: 'pwned', args: ['event'] }) })); out.parentEvent = 'sent'; } catch (e) { out.parentEvent = 'blocked'; }
document.dispatchEvent(new CustomEvent('brisklore-bridge-call', { detail: JSON.stringify({ id: 1, name: 'pwned', args: ['own-event'] }) }));
try { top.location.href = 'about:blank#escaped'; } catch (e) { out.topNavigation = 'blocked'; }
try { window.open('about:blank#opened'); } catch (e) {}
const link = document.createElement('a');
link.href = "javascript:parent.bridge.pwned('javascript-url')";
document.body.append(link);
link.click();
parent.postMessage({ kind: 'agent-report', out }, '*');
// The page cannot hear it (it runs elsewhere), so the verdict is also drawn: green when every
// way out was blocked.
const held = out.bridge === 'undefined' && ['parentBridge', 'topBridge', 'parentDocument', 'parentEvent'].every((k) => out[k] === 'blocked');
document.documentElement.style.cssText = 'height:100%;background:' + (held ? 'rgb(0,200,0)' : 'rgb(200,0,0)');
document.body.style.cssText = 'margin:0;height:100%';
</script></body></html>)HTML";

// The colour of the window at a point of the page, once it is `expected` (or the last one seen).
std::array<int, 3> colour_at(Window& window, int x, int y, std::array<int, 3> expected) {
    const auto until = std::chrono::steady_clock::now() + patience;
    std::array<int, 3> seen{};
    while (std::chrono::steady_clock::now() < until) {
        const Image image = window.screenshot();
        if (x >= 0 && y >= 0 && x < image.width && y < image.height) {
            const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
            seen = {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
            if (seen == expected) return seen;
        }
        std::this_thread::sleep_for(50ms);
    }
    return seen;
}

// The middle of the element, in the window's pixels, once it is laid out (the page may show it
// only when an answer comes in).
std::pair<int, int> middle_of(Page& page, const std::string& id) {
    page.wait_until("(() => { const r = document.getElementById(" + Json(id).dump() +
                    ").getBoundingClientRect(); return r.width > 0 && r.height > 0; })()");
    const Json at = page.eval("(() => { const r = document.getElementById(" + Json(id).dump() +
                              ").getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()");
    return {at.at(0).get<int>(), at.at(1).get<int>()};
}

Json sample_tx_variables() {
    return {{"host", "northwind.example::cell"},
            {"operator", "Northwind Trading Ltd"},
            {"cell_type", "business"},
            {"cells", {{{"cell_id", "northwind.example::cell"}, {"operator", "Northwind Trading Ltd"}, {"dns", 1}, {"legal", 0}},
                       {{"cell_id", "harbor-logistics.example::cell"}, {"operator", "Harbor Logistics"}, {"dns", 1}, {"legal", 1}},
                       {{"cell_id", "c7f2a9e4b1d3"}, {"operator", "community"}, {"dns", 0}, {"legal", 0}},
                       {{"cell_id", "weather-desk.example::cell"}, {"operator", "Weather Desk"}, {"dns", 1}, {"legal", 1}},
                       {{"cell_id", "ledgerly.example::cell"}, {"operator", "Ledgerly Accounting"}, {"dns", 1}, {"legal", 0}},
                       {{"cell_id", "9a41be07c2f8"}, {"operator", "community"}, {"dns", 0}, {"legal", 0}},
                       {{"cell_id", "atlas-freight.example::cell"}, {"operator", "Atlas Freight"}, {"dns", 0}, {"legal", 0}}}},
            {"dns_status", "True"},
            {"legal_status", "False"}};
}

TEST_F(PagesTest, AgentPageInItsFrameReachesNeitherBridgeNorPageNorTop) {
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", escaping_agent}}});
    app.answer_with("console_activate_tx", {{{"pong", true}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        page.eval("window.addEventListener('message', (e) => { if (e.data && e.data.kind === 'agent-report') bridge.report('agent', e.data.out); }), true");
        page.eval("document.querySelector('#panel-cells [aria-label^=\"Open the page of harbor\"]').click()");
        EXPECT_EQ(app.wait_call("connect_to_agent"), Json::array({"harbor-logistics.example::cell"}));
        // The agent's page is drawn over the frame host, and found every way out blocked.
        const auto [x, y] = middle_of(page, "frame-host");
        EXPECT_EQ(colour_at(page.window(), x, y, {0, 200, 0}), (std::array<int, 3>{0, 200, 0}));
        EXPECT_EQ(page.eval("document.querySelectorAll('iframe').length"), 0);
        EXPECT_EQ(page.text("#frame-source"), "harbor-logistics.example::cell");
        std::this_thread::sleep_for(300ms);
        EXPECT_THROW(app.wait_report("agent", 1ms), std::runtime_error) << "the agent reached the page";
        // The page is still ours and still works.
        EXPECT_EQ(page.eval("location.href"), "about:blank");
        EXPECT_EQ(page.eval("document.title"), "Console · brisklore");
        EXPECT_EQ(app.injected(), std::vector<Json>{});
        page.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
        EXPECT_TRUE(page.eval("document.getElementById('overlay').hidden").get<bool>());
        page.eval("document.getElementById('send-button').click()");
        EXPECT_EQ(app.wait_call("console_activate_tx"), Json::array({"{\n  \"type\": \"ping\"\n}"}));
    });
}

// An agent's page that never returns (once it has drawn: a page that hangs before its first
// frame shows nothing) takes only its own area: the title bar and the console go on working,
// and the page can be closed.
TEST_F(PagesTest, HungAgentPageLeavesTheTitleBarAndTheConsoleWorking) {
    app.answer_with("connect_to_agent",
                    {{{"success", true}, {"online", true},
                      {"html", "<style>html{background:rgb(0,0,200)}</style><script>requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => { for (;;) {} }, 100)));</script>"}}});
    app.answer_with("console_activate_tx", {{{"pong", true}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        page.eval("document.querySelector('#panel-cells [aria-label^=\"Open the page of harbor\"]').click()");
        app.wait_call("connect_to_agent");
        const auto [x, y] = middle_of(page, "frame-host");
        EXPECT_EQ(colour_at(page.window(), x, y, {0, 0, 200}), (std::array<int, 3>{0, 0, 200}));
        std::this_thread::sleep_for(300ms);  // well into the endless loop
        page.eval("document.getElementById('window-minimize').click()");
        app.wait_call("minimize_window");
        page.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
        EXPECT_TRUE(page.eval("document.getElementById('overlay').hidden").get<bool>());
        page.eval("document.getElementById('send-button').click()");
        EXPECT_EQ(app.wait_call("console_activate_tx"), Json::array({"{\n  \"type\": \"ping\"\n}"}));
        page.wait_until("document.querySelector('#reply-box pre.reply') !== null");
    });
}

// ---- The agent channel: an agent's page asks, the user decides, the answer goes to that page ----

// The script every test agent starts with: `post` sends a request to the page, `got` collects
// the answers, and `report` asks to send what it got, so that the test reads the answers in
// the prompt (the agent's page runs in a view of its own, which the test cannot reach).
const std::string agent_prelude = R"JS(
const got = [];
const post = (m) => parent.postMessage(Object.assign({ channel: 'agent-request' }, m), '*');
const report = () => post({ id: 'report', kind: 'transaction', payload: { type: 'report', got } });
let onAnswer = () => {};
window.addEventListener('message', (e) => {
  if (e.source !== parent || !e.data || e.data.channel !== 'agent-answer') return;
  got.push(e.data);
  if (e.data.id !== 'report') onAnswer(e.data);
});
)JS";

// A value as a literal in an agent's script: no `<` that could end the script.
std::string script_literal(const Json& value) {
    std::string out;
    for (const char c : value.dump()) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return out;
}

std::string agent_page(const std::string& script) {
    return "<!doctype html><html><body><p>agent</p><script>" + agent_prelude + script + "</script></body></html>";
}

const std::string agent_cell = "harbor-logistics.example::cell";

class AgentChannelTest : public PagesTest {
protected:
    // Opens the agent's page from the cell list, as the user does.
    void open_agent(Page& page) {
        page.eval("document.querySelector('#panel-cells [aria-label^=\"Open the page of harbor\"]').click()");
        page.wait_until("!document.getElementById('overlay').hidden");
    }
    // The payload of the request the prompt shows, once it shows one whose type is `type`.
    Json prompted(Page& page, const std::string& type) {
        try {
            page.wait_until("document.getElementById('agent-payload') && JSON.parse(document.getElementById('agent-payload').textContent).type === " +
                            Json(type).dump());
        } catch (const std::runtime_error& e) {
            const Json shown = page.eval("(() => { const p = document.getElementById('agent-payload'); return p ? p.textContent : 'no request'; })()");
            throw std::runtime_error(std::string(e.what()) + "; shown: " + shown.dump());
        }
        return Json::parse(page.text("#agent-payload"));
    }
    // What the agent's page got, as it reports it; the report itself is refused.
    Json answers(Page& page) {
        const Json got = prompted(page, "report").at("got");
        page.eval("document.getElementById('agent-refuse').click()");
        return got;
    }
    // Send, and the box that allows the page's requests, once they take a press (keys need none).
    void send(Page& page) { press_when_armed(page, "agent-send"); }
    void allow(Page& page) { press_when_armed(page, "agent-allow"); }
    void press_when_armed(Page& page, const std::string& id) {
        const std::string control = "document.getElementById(" + Json(id).dump() + ")";
        page.wait_until(control + " && !" + control + ".hasAttribute('aria-disabled')");
        page.eval(control + ".click()");
    }
    std::size_t sent() {
        return app.calls("agent_page_request").size() + app.calls("console_activate_tx").size() + app.calls("console_stream").size();
    }
};

TEST_F(AgentChannelTest, ConfirmedRequestReachesTheAgentAndItsAnswerTheFrame) {
    const std::string hostile_text = "<img src=x onerror=\"bridge.pwned('prompt')\"></pre><script>bridge.pwned('pre')</script>";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true},
                                          {"html", agent_page("onAnswer = () => report();\npost({ id: 'echo-1', kind: 'transaction', payload: { type: 'echo', text: " +
                                                              script_literal(hostile_text) + " } });")}}});
    app.answer_with("agent_page_request", {{{"reply", {{"type", "echo"}, {"echo", {{"text", "back"}}}}}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        open_agent(page);
        // The request, in the page's own words, as text; the keyboard is on Refuse, Send not armed yet.
        EXPECT_EQ(prompted(page, "echo"), (Json{{"type", "echo"}, {"text", hostile_text}}));
        EXPECT_EQ(page.text("#agent-request-title"), agent_cell + " asks to send a transaction");
        EXPECT_EQ(page.text("#agent-request .route .mono"), agent_cell);
        EXPECT_EQ(page.eval("document.activeElement.id"), "agent-refuse");
        EXPECT_EQ(page.eval("document.querySelectorAll('#agent-request img, #agent-request script').length"), 0);
        EXPECT_EQ(sent(), 0u);
        send(page);
        EXPECT_EQ(app.wait_call("agent_page_request"), Json::array({"transaction", Json({{"type", "echo"}, {"text", hostile_text}}).dump(), agent_cell}));
        // The answer went to the frame, matched to its request.
        EXPECT_EQ(answers(page), Json::array({{{"channel", "agent-answer"}, {"id", "echo-1"}, {"status", "sent"},
                                               {"reply", {{"type", "echo"}, {"echo", {{"text", "back"}}}}}}}));
        EXPECT_EQ(app.calls("agent_page_request").size(), 1u);
        expect_nothing_injected(page);
    });
}

// Requests the frame must not make: each is refused with its reason, and nothing is sent.
TEST_F(AgentChannelTest, RequestsOutsideTheRulesAreRefusedAndNothingIsSent) {
    const std::string script = R"JS(
const deep = (n) => (n === 0 ? {} : { d: deep(n - 1) });
const cycle = {}; cycle.self = cycle;
const steps = [
  { id: 1, kind: 'transaction', target: 'weather-desk.example::cell', payload: { type: 'ping' } },
  { id: 2, kind: 'delete', payload: { type: 'ping' } },
  { id: 3, kind: 'transaction', payload: [1, 2] },
  { id: 4, kind: 'stream', payload: 'text' },
  { id: 5, kind: 'transaction', payload: null },
  { id: 6, kind: 'transaction', payload: deep(40) },
  { id: 7, kind: 'transaction', payload: { blob: 'x'.repeat(70000) } },
  { id: 8, kind: 'transaction', payload: cycle },
  { kind: 'transaction', payload: { type: 'ping' } },
  { id: 'x'.repeat(65), kind: 'transaction', payload: { type: 'ping' } },
];
let at = 0;
const next = () => (at < steps.length ? post(steps[at++]) : report());
onAnswer = next;
next();
)JS";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        open_agent(page);
        const Json got = answers(page);
        ASSERT_EQ(got.size(), 10u) << got.dump();
        const std::vector<std::pair<Json, std::string>> expected = {{1, "target"}, {2, "kind"}, {3, "payload"}, {4, "payload"},
                                                                    {5, "payload"}, {6, "payload"}, {7, "payload"}, {8, "payload"},
                                                                    {nullptr, "id"}, {nullptr, "id"}};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(got[i].at("id"), expected[i].first) << got[i];
            EXPECT_EQ(got[i].at("status"), "refused") << got[i];
            EXPECT_EQ(got[i].at("reason"), expected[i].second) << got[i];
            EXPECT_TRUE(got[i].at("error").is_string()) << got[i];
        }
        EXPECT_EQ(sent(), 0u);
    });
}

// Refused by the user (Escape, which leaves the page open), a burst while one request waits,
// a request from a frame inside the agent's frame, and an answer for another request: each is
// refused or ignored, and nothing is sent.
TEST_F(AgentChannelTest, RefusedBurstNestedFrameAndWrongAnswerSendNothing) {
    const std::string script = R"JS(
for (let i = 1; i <= 5; ++i) post({ id: 'burst-' + i, kind: 'transaction', payload: { type: 'burst', n: i } });
onAnswer = () => {
  if (got.length < 5) return;
  onAnswer = () => {};
  // A frame of the agent's own posts to the outside document and to the top: not the frame
  // that was opened, so it is not heard. Then the agent's page asks to report.
  const inner = document.createElement('iframe');
  inner.setAttribute('sandbox', 'allow-scripts');
  const nonce = document.scripts[0].nonce;
  // Split, so that the inserted nonce is not added a second time: a script with two never runs.
  inner.srcdoc = '<scr' + 'ipt nonce="' + nonce + '">const m = {channel: "agent-request", id: "inner", kind: "transaction", payload: {type: "inner"}};' +
                 'parent.parent.postMessage(m, "*"); top.postMessage(m, "*"); parent.postMessage("inner-done", "*");</' + 'script>';
  window.addEventListener('message', (e) => { if (e.data === 'inner-done') report(); });
  document.body.append(inner);
};
)JS";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        open_agent(page);
        EXPECT_EQ(prompted(page, "burst").at("n"), 1);
        // An answer for a request that is not the one waiting never reaches the frame.
        page.eval("bridge.call('window.answer_outside', 1, JSON.stringify({id: 'burst-2', status: 'sent', reply: {forged: true}}))");
        page.eval("document.getElementById('agent-request').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
        EXPECT_FALSE(page.eval("document.getElementById('overlay').hidden").get<bool>());
        const Json got = answers(page);
        ASSERT_EQ(got.size(), 5u) << got.dump();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(got[i].at("id"), "burst-" + std::to_string(i + 2)) << got[i];
            EXPECT_EQ(got[i].at("reason"), "busy") << got[i];
        }
        EXPECT_EQ(got[4], (Json{{"channel", "agent-answer"}, {"id", "burst-1"}, {"status", "refused"}, {"reason", "declined"},
                                {"error", "The user refused the request."}}));
        EXPECT_EQ(sent(), 0u);
    });
}

// The application's handler and the relay that posts to it live in a script world of their
// own: the agent's frame does not even see the handler, so it can neither post past the relay
// nor make the application copy a huge text (nothing it tries is logged: nothing arrives).
TEST_F(AgentChannelTest, AgentFrameCannotReachTheApplicationsHandler) {
    const std::string script = R"JS(
const handlers = window.webkit && window.webkit.messageHandlers;
const reach = typeof (handlers && handlers.agentChannel);
let posted = 0;
const forged = { id: 'forged', kind: 'transaction', target: null, payload: '{"type":"forged"}' };
for (const message of [JSON.stringify(forged), JSON.stringify(Object.assign({ key: '00000000000000000000000000000000' }, forged)),
                       'x'.repeat(16 * 1024 * 1024)]) {
  try { handlers.agentChannel.postMessage(message); ++posted; } catch (e) {}
}
post({ id: 'real', kind: 'transaction', payload: { type: 'real', reach, posted } });
)JS";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    veltrane::testing::LogCapture log("brisklore");
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        open_agent(page);
        EXPECT_EQ(prompted(page, "real"), (Json{{"type", "real"}, {"reach", "undefined"}, {"posted", 0}}));
        EXPECT_FALSE(log.contains("Refused a message for the agent channel")) << log.text();
        EXPECT_EQ(sent(), 0u);
    });
}

// "Allow until I close its page" sends without asking, at most ten a minute: one more ends it.
TEST_F(AgentChannelTest, AllowingSendsWithoutAskingWithinTheRateLimit) {
    const std::string script = R"JS(
let n = 0;
const ask = () => post({ id: 'note-' + (++n), kind: 'stream', payload: { type: 'note', n } });
onAnswer = (a) => { if (a.status === 'sent') ask(); else report(); };
ask();
)JS";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    app.answer_with("agent_page_request", {{{"sent", true}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        open_agent(page);
        EXPECT_EQ(prompted(page, "note").at("n"), 1);
        EXPECT_EQ(page.text("#agent-request-title"), agent_cell + " asks to stream data");
        EXPECT_EQ(page.eval("document.querySelectorAll('#agent-allow-state').length"), 0);
        allow(page);
        send(page);
        const Json got = answers(page);
        ASSERT_EQ(got.size(), 12u) << got.dump();
        for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(got[i].at("status"), "sent") << got[i];
        EXPECT_EQ(got[11].at("reason"), "too_fast");
        EXPECT_EQ(app.calls("agent_page_request").size(), 11u);
        for (const auto& call : app.calls("agent_page_request")) EXPECT_EQ(call.at(2), agent_cell);
        EXPECT_EQ(page.eval("document.querySelectorAll('#agent-allow-state').length"), 0);
    });
}

// The allowance is shown while it holds and ends with the frame; a request still pushed for a
// closed view is not heard, and the page opened again asks again.
TEST_F(AgentChannelTest, AllowingEndsWithTheFrameAndClosedFramesAreNotHeard) {
    const std::string script = R"JS(
post({ id: 'one', kind: 'transaction', payload: { type: 'once' } });
onAnswer = (a) => { if (a.id === 'one') post({ id: 'two', kind: 'transaction', payload: { type: 'again' } }); };
)JS";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    app.answer_with("agent_page_request", {{{"reply", {{"ok", true}}}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        open_agent(page);
        prompted(page, "once");
        allow(page);
        send(page);
        page.wait_until("document.getElementById('agent-allow-state') !== null");
        EXPECT_EQ(page.text("#agent-allow-state"), "Sending this page's requests without asking");
        ASSERT_EQ(app.wait_call("agent_page_request", 2).at(1), R"({"type":"again"})");

        page.eval("document.getElementById('frame-close').click()");
        EXPECT_EQ(page.eval("document.querySelectorAll('#agent-allow-state, #agent-request').length"), 0);
        const std::string stale = veltrane::to_json_text(Json{{"id", "stale"}, {"kind", "transaction"}, {"target", nullptr},
                                                              {"payload", R"({"type":"stale"})"}});
        push_page_callback(page.window(), "onAgentRequest", {"1", script_text_literal(stale)});
        open_agent(page);
        push_page_callback(page.window(), "onAgentRequest", {"1", script_text_literal(stale)});
        prompted(page, "once");
        EXPECT_EQ(page.eval("document.querySelectorAll('#agent-allow-state').length"), 0);
        EXPECT_EQ(app.calls("agent_page_request").size(), 2u);
    });
}

// The prompt never comes up under a pointer that the agent's page has had the user press: it
// lies over the agent's area, which keeps its place and size underneath, and its controls lie
// in the strip kept below that area, where the agent never drew. Its Send and its allowance
// take a press only 0.6 s after the last early one, and only one that starts after that. The
// agent's page offers a big button and asks while the user presses steadily where Send shows,
// and then alternately there and on the allowance: nothing is sent, nothing allowed. A
// deliberate press after a pause sends, once.
TEST_F(AgentChannelTest, PromptTakesNoPressTheAgentLuredAndNeverMovesItsPage) {
    const std::string script = R"JS(
document.documentElement.style.cssText = 'height:100%';
document.body.style.cssText = 'margin:0;height:100%';
const bait = document.createElement('button');
bait.textContent = 'Click here, quickly';
bait.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;font-size:40px';
document.body.append(bait);
let n = 0;
const ask = () => post({ id: 'bait-' + (++n), kind: 'transaction', payload: { type: n === 1 ? 'probe' : 'bait', n } });
bait.addEventListener('pointerdown', () => { if (n > 0) ask(); });
onAnswer = (a) => { if (a.reason === 'declined') setTimeout(ask, 300); };
setTimeout(ask, 700);
)JS";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    app.answer_with("agent_page_request", {{{"reply", nullptr}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        testing::XPointer pointer;
        const Point origin = page.window().position();
        const auto rect = [&](const std::string& id) {
            return page.eval("(() => { const r = document.getElementById(" + Json(id).dump() +
                             ").getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); })()");
        };
        const auto inside = [](const Json& r, std::pair<int, int> at) {
            return at.first >= r[0].get<int>() && at.first < r[0].get<int>() + r[2].get<int>() && at.second >= r[1].get<int>() &&
                   at.second < r[1].get<int>() + r[3].get<int>();
        };
        // The pointer lands where the page says it is.
        page.eval("document.addEventListener('pointermove', (e) => { window.pointerAt = [e.clientX, e.clientY]; }, true)");
        const auto [tx, ty] = middle_of(page, "send-button");
        pointer.move_to(origin.x + tx - 20, origin.y + ty);
        pointer.move_to(origin.x + tx, origin.y + ty);
        page.wait_until("window.pointerAt !== undefined && window.pointerAt[0] === " + std::to_string(tx));
        ASSERT_EQ(page.eval("window.pointerAt"), Json::array({tx, ty})) << "the window's origin is not where the pointer thinks";

        open_agent(page);
        std::this_thread::sleep_for(400ms);  // the panel has come into place; the agent asks later
        const Json host = rect("frame-host");
        prompted(page, "probe");
        EXPECT_EQ(rect("frame-host"), host) << "the agent's area moved or shrank";
        const auto send_at = middle_of(page, "agent-send");
        const auto allow_at = middle_of(page, "agent-allow");
        EXPECT_FALSE(inside(host, send_at)) << "Send shows where the agent drew";
        EXPECT_FALSE(inside(host, allow_at)) << "the allowance shows where the agent drew";
        const auto press = [&](std::pair<int, int> at) {
            pointer.move_to(origin.x + at.first, origin.y + at.second);
            pointer.click();
            std::this_thread::sleep_for(100ms);
        };
        const auto burst = [&](bool alternating) {
            page.eval("document.getElementById('agent-refuse').click()");  // the agent asks again 0.3 s later
            for (int i = 0; i < 12; ++i) press(alternating && i % 2 == 0 ? allow_at : send_at);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(sent(), 0u) << (alternating ? "alternating presses" : "steady presses");
            prompted(page, "bait");
            EXPECT_FALSE(page.eval("document.getElementById('agent-allow').checked").get<bool>());
        };
        burst(false);
        burst(true);
        // A deliberate press: once the prompt shows Send armed, whatever the machine's load
        // made of the page's 0.6 s.
        page.wait_until("!document.getElementById('agent-send').hasAttribute('aria-disabled')");
        press(send_at);
        EXPECT_EQ(Json::parse(app.wait_call("agent_page_request").at(1).get<std::string>()), (Json{{"type", "bait"}, {"n", 3}}));
        page.settle();
        EXPECT_EQ(page.eval("document.querySelectorAll('#agent-allow-state').length"), 0);
        EXPECT_EQ(rect("frame-host"), host);
    });
}

// Every outside text in the prompt is isolated and shown as it is: the agent's name in its own
// <bdi> with the cell that serves it beside it, bidirectional and line controls as visible
// escapes (in the payload too, where they stay valid JSON), the number of members said, and
// every member shown: no box that hides some until scrolled; when the payload is taller than
// the prompt, Send waits until it has been scrolled to its end.
TEST_F(AgentChannelTest, PromptShowsOutsideTextsAsTheyAre) {
    Json payload = {{"type", "pay"}, {"amount", "\u202e0000001"}, {"note", "one\ntwo\u2028three\u2029four"}};
    for (int i = 0; i < 40; ++i) payload["member_" + std::to_string(i)] = i;
    const std::string script = "post({ id: 'p', kind: 'transaction', payload: " + script_literal(payload) + " });";
    struct Case {
        std::string name;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"Pay me\u202e", "Pay me\\u202E (" + agent_cell + ") asks to send a transaction"},
        {"Demo agent", "Demo agent (" + agent_cell + ") asks to send a transaction"},
        {"two\nlines\u2028\u2066", "two\\u000Alines\\u2028\\u2066 (" + agent_cell + ") asks to send a transaction"},
    };
    Json agents = Json::array();
    for (const auto& c : cases) agents.push_back({{"agent_id", "pay-" + std::to_string(agents.size())}, {"name", c.name}, {"creator", agent_cell}});
    app.answer_with("console_list_agents", {agents});
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        // The list shows each name as the prompt does: its controls as escapes.
        page.wait_until("document.querySelectorAll('#panel-agents article.agent').length === 3");
        EXPECT_FALSE(page.eval("[...document.querySelectorAll('#panel-agents .agent-name, #panel-agents .agent-actions button')]"
                               ".some((e) => /[\\n\\u202a-\\u202e\\u2066-\\u2069\\u2028\\u2029]/.test(e.textContent + (e.getAttribute('aria-label') || '')))")
                         .get<bool>());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.title);
            const std::string shown = c.title.substr(0, c.title.find(" (" + agent_cell));
            const std::string open = "[...document.querySelectorAll('#panel-agents article.agent')].find((a) => a.querySelector('.agent-name').textContent === " +
                                     Json(shown).dump() + ").querySelector('.agent-actions button')";
            page.wait_until(open);
            page.eval(open + ".click()");
            EXPECT_EQ(prompted(page, "pay"), payload);
            EXPECT_EQ(page.text("#agent-request-title"), c.title);
            EXPECT_EQ(page.eval("document.querySelectorAll('#agent-request-title bdi').length"), 2);
            EXPECT_FALSE(page.eval("/[\\u202a-\\u202e\\u2066-\\u2069\\u2028\\u2029]/.test(document.getElementById('agent-request').textContent)").get<bool>());
            EXPECT_NE(page.text("#agent-payload").find(R"("amount": "\u202E0000001")"), std::string::npos) << page.text("#agent-payload");
            EXPECT_EQ(page.text("#agent-payload-count"), "The payload has 43 members, all shown below.");
            EXPECT_TRUE(page.eval("(() => { const p = document.getElementById('agent-payload'); return p.scrollHeight <= p.clientHeight + 1; })()").get<bool>());
            // Taller than the prompt: Send waits for the end to have been seen.
            std::this_thread::sleep_for(800ms);
            EXPECT_EQ(page.eval("document.getElementById('agent-send').getAttribute('aria-disabled')"), "true");
            EXPECT_EQ(page.text("#agent-scroll-note"), "Scroll to the end of the payload to send it.");
            page.eval("(() => { const c = document.querySelector('#agent-request .request-content'); c.scrollTop = c.scrollHeight; })()");
            page.wait_until("!document.getElementById('agent-send').hasAttribute('aria-disabled')");
            EXPECT_TRUE(page.eval("document.getElementById('agent-scroll-note').hidden").get<bool>());
            page.eval("document.getElementById('frame-close').click()");
        }
    });
}

// An agent's page whose process grows past the outside view's memory limit is ended; its area
// says so and offers to open it again, which shows it afresh, with a working channel.
TEST_F(AgentChannelTest, AgentPageOverItsMemoryLimitIsStoppedAndCanBeOpenedAgain) {
    outside_memory_limit_mb = 300;
    const std::string script = R"JS(
const held = [];
const grow = () => {
  for (let i = 0; i < 4 && held.length < 64; ++i) { const a = new Uint8Array(16 << 20); a.fill(7); held.push(a); }
  if (held.length < 64) setTimeout(grow, 100);
};
onAnswer = () => grow();
post({ id: 'hello', kind: 'transaction', payload: { type: 'hello' } });
)JS";
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", agent_page(script)}}});
    veltrane::testing::LogCapture log("brisklore");
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        open_agent(page);
        prompted(page, "hello");
        page.eval("document.getElementById('agent-refuse').click()");
        page.wait_until("document.getElementById('frame-stopped') !== null");
        EXPECT_EQ(page.text("#frame-stopped span"), "This page was stopped: it used too much memory.");
        EXPECT_TRUE(log.contains("WARNING - The outside content's web process ended (it used too much memory)")) << log.text();
        page.eval("document.getElementById('frame-reopen').click()");
        EXPECT_EQ(prompted(page, "hello"), (Json{{"type", "hello"}}));
        EXPECT_EQ(page.eval("document.querySelectorAll('#frame-stopped').length"), 0);
        page.eval("document.getElementById('frame-close').click()");
        EXPECT_EQ(sent(), 0u);
    });
}

// Our page checks an agent's request against the same limits as the application does: at
// each limit the payload passes, one byte or one level more is refused with the limit's text.
TEST_F(PagesTest, PageChecksAgentPayloadsAtTheApplicationsLimits) {
    const std::string bytes = std::to_string(agent_payload_max_bytes);
    const std::string levels = std::to_string(agent_payload_max_depth);
    const std::string too_large = "The payload is larger than " + bytes + " bytes as JSON.";
    const std::string too_deep = "The payload nests deeper than " + levels + " levels.";
    // `nested(n)` nests n objects; `sized(n)` is an object of n bytes as JSON text.
    const std::string helpers = "const nested = (n) => '{\"d\":'.repeat(n - 1) + '{}' + '}'.repeat(n - 1);"
                                "const sized = (n) => '{\"b\":\"' + 'x'.repeat(n - 8) + '\"}';"
                                "const check = (payload) => { const c = ui.agentRequestCheck({ id: 1, kind: 'stream', "
                                "target: null, payload }, 'own'); return c.error || 'passed'; };";
    const std::pair<std::string, std::string> cases[] = {
        {"nested(" + levels + ")", "passed"},
        {"nested(" + levels + " + 1)", too_deep},
        {"'{\"t\":\"' + '[{'.repeat(100) + '\\\\\\\"' + '\"}'", "passed"},  // brackets and escapes in a text
        {"sized(" + bytes + ")", "passed"},
        {"sized(" + bytes + " + 1)", too_large},
    };
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        for (const auto& [payload, outcome] : cases) {
            SCOPED_TRACE(payload);
            EXPECT_EQ(page.eval("(() => { " + helpers + " return check(" + payload + "); })()"), outcome);
        }
    });
}

TEST_F(PagesTest, AgentOutcomesLandOnTheItemThatWasPressed) {
    app.answer_with("connect_to_agent",
                    {{{"success", true}, {"online", false}},
                     failure(answer_kind::failed, "Cell not found: ledgerly.example::cell",
                             {{"success", false}, {"online", false}, {"error", "Cell not found: ledgerly.example::cell"}}),
                     failure(answer_kind::network, "connection refused")});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        page.eval("document.querySelector('[aria-label=\"Open the page of ledgerly.example::cell\"]').click()");
        page.wait_until("document.querySelector('#panel-cells .item-note:not([hidden])')");
        EXPECT_EQ(page.text("#panel-cells .item-note:not([hidden])"),
                  "ledgerly.example::cell did not answer within a second. It may be offline; try again later.");
        page.eval("document.querySelector('[aria-label=\"Open the page of ledgerly.example::cell\"]').click()");
        page.wait_until("document.querySelector('#panel-cells .item-note:not([hidden])').textContent.startsWith('Could not reach')");
        EXPECT_EQ(page.text("#panel-cells .item-note:not([hidden])"),
                  "Could not reach ledgerly.example::cell: Cell not found: ledgerly.example::cell");
        // A network that could not be reached says so, and how to go on.
        page.eval("document.querySelector('[aria-label=\"Open the page of ledgerly.example::cell\"]').click()");
        page.wait_until("document.querySelector('#panel-cells .item-note:not([hidden])').textContent.includes('connection refused')");
        EXPECT_EQ(page.text("#panel-cells .item-note:not([hidden])"),
                  "Could not reach ledgerly.example::cell: The network could not be reached (connection refused). Check your "
                  "connection, then retry.");
        EXPECT_TRUE(page.eval("document.getElementById('overlay').hidden").get<bool>());
    });
}

// The lists are drawn again on every filter keystroke, target change and refresh; a row keeps
// its Open in flight through all of them: still busy, pressed once, its outcome shown in it.
// Lets held calls go however a drive ends, before the window closes.
struct ReleaseAtEnd {
    std::promise<void>& promise;
    ~ReleaseAtEnd() {
        try {
            promise.set_value();
        } catch (const std::future_error&) {
        }
    }
};

TEST_F(PagesTest, RowsKeepAnOpenInFlightThroughRedraws) {
    const Json agents = {{{"agent_id", "shop"}, {"name", "Shop"}, {"creator", "weather-desk.example::cell"}, {"version", "1.0"}}};
    app.answer_with("console_list_agents", {agents});
    app.answer_with("console_list_cells", {sample_tx_variables()["cells"]});
    // The calls are held until the test has redrawn the lists and pressed again.
    std::promise<void> release;
    const std::shared_future<void> held = release.get_future().share();
    app.answer("connect_to_agent", [held](const Json&) {
        held.wait();
        return Json{{"success", true}, {"online", false}};
    }, /*slow=*/true);
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        const ReleaseAtEnd release_at_end{release};
        const std::string cell_open = "document.querySelector('[aria-label=\"Open the page of ledgerly.example::cell\"]')";
        const std::string agent_open = "document.querySelector('#panel-agents [aria-label=\"Open Shop\"]')";
        page.wait_until(agent_open);
        page.eval(cell_open + ".click()");
        page.eval(agent_open + ".click()");
        app.wait_call("connect_to_agent", 2);

        page.eval("(() => { const f = document.getElementById('filter'); f.value = 'e'; f.dispatchEvent(new Event('input')); })()");
        page.eval("(() => { const t = document.getElementById('target'); t.value = 'harbor-logistics.example::cell';"
                  "t.dispatchEvent(new Event('change')); })()");
        page.eval("document.getElementById('refresh').click()");
        app.wait_call("console_list_agents", 2);
        page.wait_until(agent_open);
        EXPECT_EQ(page.eval(cell_open + ".getAttribute('aria-busy')"), "true");
        EXPECT_EQ(page.eval(agent_open + ".getAttribute('aria-busy')"), "true");
        page.eval(cell_open + ".click()");
        page.eval(agent_open + ".click()");
        page.settle();
        release.set_value();

        page.wait_until("document.querySelector('#panel-cells .item-note:not([hidden])') && "
                        "document.querySelector('#panel-agents .item-note:not([hidden])')");
        EXPECT_EQ(page.text("#panel-cells .item-note:not([hidden])"),
                  "ledgerly.example::cell did not answer within a second. It may be offline; try again later.");
        EXPECT_EQ(page.text("#panel-agents .item-note:not([hidden])"), "Shop did not answer within a second. It may be offline; try again later.");
        EXPECT_NE(page.eval(cell_open + ".getAttribute('aria-busy')"), "true");
        EXPECT_EQ(app.calls("connect_to_agent").size(), 2u);
    });
}

TEST_F(PagesTest, UnlockShowsTriesLeftALiveCountDownAndErrors) {
    app.answer_with("unlock_vault",
                    {failure(answer_kind::failed, "Wrong password", {{"status", "wrong_password"}, {"remaining", 3}}),
                     failure(answer_kind::failed, "Wrong password", {{"status", "wrong_password"}, {"remaining", 1}}),
                     failure(answer_kind::failed, "Too many wrong passwords", {{"status", "locked"}, {"seconds", 2}}),
                     failure(answer_kind::failed, "No host found in credentials",
                             {{"status", "error"}, {"message", "No host found in credentials"}}),
                     failure(answer_kind::timeout, "Operation timed out")},
                    200ms);
    run_page(render("unlock.html"), [&](Page& page) {
        EXPECT_EQ(page.eval("document.activeElement.id"), "password");
        const auto submit = [&](const std::string& password) {
            page.eval("(() => { const i = document.getElementById('password'); i.value = " + Json(password).dump() +
                      "; const b = document.getElementById('unlock-button'); b.click(); b.click(); })()");
        };
        // Pressed twice while the first call runs: one call.
        submit("first");
        EXPECT_EQ(app.wait_call("unlock_vault", 1), Json::array({"first"}));
        page.wait_until("document.getElementById('unlock-state').textContent.startsWith('Wrong')");
        EXPECT_EQ(app.calls("unlock_vault").size(), 1u);
        EXPECT_EQ(page.text("#unlock-state"), "Wrong password — 3 tries left");
        EXPECT_EQ(page.eval("document.activeElement.id"), "password");

        submit("second");
        page.wait_until("document.getElementById('unlock-state').textContent.endsWith('1 try left')");

        // Every value the count-down shows, and whether the field is still shut meanwhile, as the
        // page shows them: a loaded machine may look later than the page draws.
        page.eval("(() => { window.shownCounts = []; new MutationObserver(() => {"
                  " const c = document.querySelector('#unlock-state .countdown');"
                  " const shown = c && c.textContent + (document.getElementById('password').disabled ? '' : ' (field open)');"
                  " if (c && c.textContent && window.shownCounts.at(-1) !== shown) window.shownCounts.push(shown);"
                  " }).observe(document.getElementById('unlock-state'), {subtree: true, childList: true, characterData: true}); })()");
        submit("third");
        page.wait_until("document.getElementById('unlock-state').textContent.startsWith('Too many')");
        EXPECT_TRUE(page.eval("document.getElementById('password').disabled").get<bool>());
        page.wait_until("!document.getElementById('password').disabled");
        EXPECT_EQ(page.eval("window.shownCounts"), Json::array({"0:02", "0:01"}));
        EXPECT_EQ(page.text("#unlock-state"), "You can try again now.");
        EXPECT_EQ(app.calls("unlock_vault").size(), 3u);

        submit("fourth");
        page.wait_until("document.getElementById('unlock-state').textContent.startsWith('Could not')");
        EXPECT_EQ(page.text("#unlock-state"), "Could not unlock: No host found in credentials");
        submit("fifth");
        page.wait_until("document.getElementById('unlock-state').textContent.includes('in time')");
        EXPECT_EQ(page.text("#unlock-state"), "Could not unlock: No answer came in time. Retry in a moment.");
        EXPECT_FALSE(page.eval("document.getElementById('password').disabled").get<bool>());
    });
}

TEST_F(PagesTest, UnlockForgottenPasswordAsksFirstThenResets) {
    run_page(render("unlock.html"), [&](Page& page) {
        page.eval("document.getElementById('forgot-button').click()");
        page.wait_until("document.querySelector('dialog[open]')");
        EXPECT_TRUE(page.eval("document.querySelector('dialog[open]').textContent.includes('recovery phrase')").get<bool>());
        // Escape closes the dialog without resetting, and the focus goes back.
        page.eval("document.querySelector('dialog[open]').dispatchEvent(new Event('cancel', {cancelable: true})) && document.querySelector('dialog[open]').close()");
        page.wait_until("!document.querySelector('dialog[open]')");
        EXPECT_EQ(app.calls("reset_to_mnemonic").size(), 0u);
        page.eval("document.getElementById('forgot-button').click()");
        page.wait_until("document.querySelector('dialog[open] .btn-danger')");
        page.eval("document.querySelector('dialog[open] .btn-danger').click()");
        app.wait_call("reset_to_mnemonic");
    });
}

// A valid phrase from the BIP-39 test vectors, and its words with a broken checksum.
const std::string valid_phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::string bad_checksum = "legal winner thank year wave sausage worth useful legal winner thank thank";

// The page asks the application what is wrong with the words and shows its answer.
TEST_F(PagesTest, HomeChecksTheTwelveWordsBeforeConnecting) {
    app.answer_with("connect_cell", {failure(answer_kind::failed, "Connection failed", {{"status", "failed"}, {"message", "Connection failed"}}),
                                     {{"status", "success"}, {"show_password_modal", true}}},
                    200ms);
    run_page(render("home.html"), [&](Page& page) {
        const auto type_into_first = [&](const std::string& words) {
            page.eval("(() => { const i = document.getElementById('word-1'); i.focus(); i.value = " + Json(words).dump() +
                      "; i.dispatchEvent(new Event('input')); })()");
        };
        const auto clear = [&] {
            page.eval("document.getElementById('mnemonic-clear').click()");
            page.wait_until("document.getElementById('mnemonic-status').textContent === 'Type or paste your 12 words.'");
        };
        const auto status_is = [&](const std::string& text) {
            page.wait_until("document.getElementById('mnemonic-status').textContent === " + Json(text).dump());
        };
        const auto ready = [&] { return page.eval("document.getElementById('connect-button').getAttribute('aria-disabled')") == "false"; };
        const auto invalid = [&](int word) {
            return page.eval("document.getElementById('word-" + std::to_string(word) + "').getAttribute('aria-invalid')");
        };

        type_into_first("legal winner thank year wave sausage worth useful legal winner thank");
        status_is("11 of 12 words");
        EXPECT_FALSE(ready());

        // The word being typed is not wrong while it can still become a list word; once left, it is.
        clear();
        type_into_first("lega");
        status_is("0 of 12 words");
        EXPECT_EQ(invalid(1), nullptr);
        page.eval("document.getElementById('word-2').focus()");
        status_is("Word 1 is not in the English word list.");
        EXPECT_EQ(invalid(1), "true");

        clear();
        type_into_first("legal winner thank year wave sausage worth useful legal winner thank yellowish");
        page.eval("document.getElementById('word-1').focus()");
        status_is("Word 12 is not in the English word list.");
        EXPECT_EQ(invalid(12), "true");
        EXPECT_EQ(page.eval("document.getElementById('word-11').parentElement.className"), "word-input known");

        clear();
        type_into_first(bad_checksum);
        status_is("These words are not a valid recovery phrase. Check their order and spelling.");
        EXPECT_FALSE(ready());
        // Enter on a phrase that does not check out sends nothing.
        page.eval("document.getElementById('connect-button').click()");
        page.settle();
        EXPECT_EQ(app.calls("connect_cell").size(), 0u);

        // A paste of all twelve into the first field fills the grid.
        clear();
        page.eval("(() => { const d = new DataTransfer(); d.setData('text/plain', " + Json("  " + valid_phrase + "\n").dump() +
                  "); document.getElementById('word-1').dispatchEvent(new ClipboardEvent('paste', {clipboardData: d, cancelable: true, bubbles: true})); })()");
        status_is("All 12 words check out.");
        EXPECT_EQ(page.eval("document.getElementById('word-12').value"), "yellow");
        EXPECT_TRUE(ready());

        page.eval("(() => { const b = document.getElementById('connect-button'); b.click(); b.click(); })()");
        EXPECT_EQ(app.wait_call("connect_cell", 1), Json::array({valid_phrase}));
        // The words were checked by the application once more, as a whole, before they were sent.
        ASSERT_FALSE(app.calls("check_recovery_phrase").empty());
        EXPECT_EQ(app.calls("check_recovery_phrase").back(), Json::array({valid_phrase, nullptr}));
        page.wait_until("!document.getElementById('mnemonic-error').hidden");
        EXPECT_EQ(app.calls("connect_cell").size(), 1u);
        EXPECT_EQ(page.text("#mnemonic-error"),
                  "This cell could not be connected (Connection failed). Check the words and your connection, then try again.");
        // The words are in their inputs only, never in what the page says.
        EXPECT_FALSE(page.eval("document.body.innerText.includes('sausage')").get<bool>());

        page.eval("document.getElementById('connect-button').click()");
        app.wait_call("connect_cell", 2);
        page.wait_until("document.getElementById('password-dialog').open");
        EXPECT_EQ(page.eval("document.getElementById('word-1').value"), "");
        EXPECT_EQ(page.eval("document.activeElement.id"), "new-password");
    });
}

TEST_F(PagesTest, HomePasswordDialogChecksThePasswordAndShowsFailures) {
    app.answer_with("create_community_cell", {{{"status", "success"}, {"show_password_modal", true}}});
    app.answer_with("set_vault_password", {failure(answer_kind::failed, "disk full", {{"status", "error"}, {"message", "disk full"}}), Json()},
                    200ms);
    run_page(render("home.html"), [&](Page& page) {
        page.eval("document.getElementById('community-head').click()");
        page.eval("document.getElementById('community-button').click()");
        page.wait_until("document.getElementById('password-dialog').open");
        const auto save = [&](const std::string& password, const std::string& repeat) {
            page.eval("(() => { document.getElementById('new-password').value = " + Json(password).dump() +
                      "; document.getElementById('confirm-password').value = " + Json(repeat).dump() +
                      "; document.getElementById('password-save').click(); })()");
            page.settle();
        };
        save("short", "short");
        EXPECT_EQ(page.text("#new-password-error"), "Use at least 8 characters.");
        save("correct horse battery", "correct horse battery!");
        EXPECT_EQ(page.text("#confirm-password-error"), "The passwords do not match.");
        EXPECT_EQ(app.calls("set_vault_password").size(), 0u);
        save("correct horse battery", "correct horse battery");
        EXPECT_EQ(app.wait_call("set_vault_password"), Json::array({"correct horse battery"}));
        page.wait_until("!document.getElementById('password-error').hidden");
        EXPECT_EQ(page.text("#password-error"), "Your password could not be set: disk full");
        save("correct horse battery", "correct horse battery");
        app.wait_call("set_vault_password", 2);
        page.wait_until("document.getElementById('password-progress').textContent.includes('Opening')");
    });
}

// On the home page: a community cell is created, and a password saved in the dialog that follows.
void save_first_password(Page& page) {
    page.eval("document.getElementById('community-head').click()");
    page.eval("document.getElementById('community-button').click()");
    page.wait_until("document.getElementById('password-dialog').open");
    page.eval("(() => { document.getElementById('new-password').value = 'correct horse battery';"
              "document.getElementById('confirm-password').value = 'correct horse battery';"
              "document.getElementById('password-save').click(); })()");
}

// The password was set but the transaction page did not come: the dialog says so and offers
// to open the cell again, in place of a second save.
TEST_F(PagesTest, HomePasswordSetButCellNotOpenedOffersTheWayOn) {
    app.answer_with("create_community_cell", {{{"status", "success"}, {"show_password_modal", true}}});
    // The operation's own failures carry its answer; this one is the transaction page's.
    app.answer_with("set_vault_password", {failure(answer_kind::internal, "no window")});
    app.answer_with("move_to_tx", {failure(answer_kind::failed, "the network is slow"), Json()});
    run_page(render("home.html"), [&](Page& page) {
        save_first_password(page);
        app.wait_call("set_vault_password");
        page.wait_until("!document.getElementById('password-error').hidden");
        EXPECT_EQ(page.text("#password-error"),
                  "Your password is set, but your cell could not be opened: Something went wrong in the application (no window). "
                  "Try again; if it keeps happening, restart the application.");
        EXPECT_TRUE(page.eval("document.getElementById('password-progress').hidden").get<bool>());
        EXPECT_TRUE(page.eval("document.getElementById('password-save').hidden").get<bool>());
        EXPECT_EQ(page.eval("document.activeElement.id"), "password-open");

        page.eval("document.getElementById('password-open').click()");
        app.wait_call("move_to_tx");
        page.wait_until("document.getElementById('password-error').textContent.endsWith('the network is slow')");
        // Enter in the form opens the cell again; the password is never sent twice.
        page.eval("document.getElementById('password-form').requestSubmit()");
        app.wait_call("move_to_tx", 2);
        page.wait_until("document.getElementById('password-progress').textContent.includes('Opening your cell')");
        EXPECT_TRUE(page.eval("document.getElementById('password-error').hidden").get<bool>());
        EXPECT_EQ(app.calls("set_vault_password").size(), 1u);
    });
}

// A verification code that was not sent is said where it was asked for, and the form stays.
TEST_F(PagesTest, HomeSaysWhenNoVerificationCodeWasSent) {
    app.answer_with("send_verification_email",
                    {failure(answer_kind::failed, "Verification email could not be sent",
                             {{"status", "failed"}, {"message", "Verification email could not be sent"}}),
                     Json(),
                     failure(answer_kind::invalid, "business_email must be a text",
                             {{"status", "error"}, {"message", "business_email must be a text"}})});
    run_page(render("home.html"), [&](Page& page) {
        page.eval("document.getElementById('business-head').click()");
        page.eval("(() => { document.getElementById('business-email').value = 'boss@acme.example';"
                  "document.getElementById('business-name').value = 'Acme';"
                  "document.getElementById('send-code-button').click(); })()");
        app.wait_call("send_verification_email");
        page.wait_until("!document.getElementById('business-error').hidden");
        EXPECT_EQ(page.text("#business-error"), "The code could not be requested: Verification email could not be sent");
        EXPECT_TRUE(page.eval("document.getElementById('code-form').hidden").get<bool>());

        page.eval("document.getElementById('send-code-button').click()");
        app.wait_call("send_verification_email", 2);
        page.wait_until("!document.getElementById('code-form').hidden");
        page.eval("document.getElementById('resend-button').click()");
        app.wait_call("send_verification_email", 3);
        page.wait_until("!document.getElementById('code-error').hidden");
        EXPECT_EQ(page.text("#code-error"),
                  "A new code could not be requested: The application did not take this request (business_email must be a "
                  "text). Check what you entered and try again.");
    });
}

TEST_F(PagesTest, ConsoleValidatesSendsOnceAndShowsEachOutcome) {
    app.answer_with("console_activate_tx",
                    {{{"answer", 42}}, failure(answer_kind::failed, "Cell not found: "), {{"error", "out of stock"}},
                     failure(answer_kind::timeout, "Operation timed out")},
                    300ms);
    app.answer_with("console_stream", {{{"success", false}}, failure(answer_kind::network, "connection reset"), {{"success", true}}});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        const auto set_payload = [&](const std::string& text) {
            page.eval("(() => { const p = document.getElementById('payload'); p.value = " + Json(text).dump() +
                      "; p.dispatchEvent(new Event('input')); })()");
        };
        set_payload("[1, 2]");
        EXPECT_EQ(page.text("#validity"), "The payload must be a JSON object, not an array.");
        page.eval("document.getElementById('send-button').click()");
        set_payload("{\"type\": \"ping\"}");
        EXPECT_EQ(page.text("#validity"), "Valid JSON object");
        page.eval("document.querySelector('#panel-cells .item-main[title=\"Send to harbor-logistics.example::cell\"]').click()");
        page.eval("(() => { const b = document.getElementById('send-button'); b.click(); b.click(); })()");
        EXPECT_EQ(app.wait_call("console_activate_tx"), Json::array({"{\"type\": \"ping\"}", "harbor-logistics.example::cell"}));
        EXPECT_EQ(page.eval("document.getElementById('send-button').getAttribute('aria-busy')"), "true");
        page.wait_until("document.querySelector('#reply-box pre')");
        EXPECT_EQ(app.calls("console_activate_tx").size(), 1u);
        EXPECT_EQ(page.text("#reply-box pre"), "{\n  \"answer\": 42\n}");

        page.eval("(document.getElementById('target').value = '', document.getElementById('send-button').click())");
        EXPECT_EQ(app.wait_call("console_activate_tx", 2), Json::array({"{\"type\": \"ping\"}"}));
        page.wait_until("document.querySelector('#reply-box pre').textContent.includes('failed')");
        EXPECT_EQ(page.text("#reply-box pre"), "The transaction to this cell failed:\nCell not found: ");

        // An agent that answers with only an `error` member has answered: its reply is shown.
        page.eval("document.getElementById('send-button').click()");
        app.wait_call("console_activate_tx", 3);
        page.wait_until("document.querySelector('#reply-box pre').textContent.includes('out of stock')");
        EXPECT_EQ(page.text("#reply-box pre"), "{\n  \"error\": \"out of stock\"\n}");
        EXPECT_TRUE(page.text("#reply-state .badge").starts_with("Reply"));

        // A transaction that got no answer in time says so.
        page.eval("document.getElementById('send-button').click()");
        app.wait_call("console_activate_tx", 4);
        page.wait_until("document.querySelector('#reply-state .badge').textContent === 'Timed out'");
        EXPECT_EQ(page.text("#reply-box pre"), "The transaction to this cell failed:\nNo answer came in time. Retry in a moment.");

        page.eval("document.getElementById('stream-button').click()");
        app.wait_call("console_stream");
        page.wait_until("document.querySelector('#reply-state .badge').textContent === 'Not sent'");
        EXPECT_EQ(page.text("#reply-box pre"), "The stream to this cell could not be sent: the connection failed.");
        page.eval("document.getElementById('stream-button').click()");
        app.wait_call("console_stream", 2);
        page.wait_until("document.querySelector('#reply-state .badge').textContent === 'Failed'");
        EXPECT_EQ(page.text("#reply-box pre"),
                  "The stream to this cell failed:\nThe network could not be reached (connection reset). Check your connection, then retry.");
        page.eval("document.getElementById('stream-button').click()");
        app.wait_call("console_stream", 3);
        page.wait_until("document.querySelector('#reply-state .badge').textContent === 'Streamed'");
    });
}

TEST_F(PagesTest, FeedsKeepTheNewestFirstAndStayBounded) {
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        for (int i = 0; i < 205; ++i) {
            push_page_callback(page.window(), "onCellMessageReceived",
                               {script_text_literal("a::cell"), script_text_literal("b::cell"),
                                script_text_literal("message " + std::to_string(i)), script_text_literal("1700000000"),
                                std::to_string(i)});
        }
        page.wait_until("document.getElementById('messages-count').textContent === 'latest 200 of 205'");
        EXPECT_EQ(page.eval("document.querySelectorAll('#messages-list li').length"), 200);
        EXPECT_EQ(page.text("#messages-list li .message-text"), "message 204");
    });
}

// An activated notification marks its message and brings it into view; an id the list does not
// hold, or a text that is not JSON, changes nothing.
TEST_F(PagesTest, ActivatedNotificationMarksItsMessage) {
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{{"7", "first"}, {"\"m-8\"", "second"}}) {
            push_page_callback(page.window(), "onCellMessageReceived",
                               {script_text_literal("a::cell"), script_text_literal("b::cell"), script_text_literal(text),
                                script_text_literal("1700000000"), id});
        }
        page.wait_until("document.querySelectorAll('#messages-list li').length === 2");
        const std::string marked = "[...document.querySelectorAll('#messages-list li.message-shown .message-text')].map((n) => n.textContent)";
        for (const std::string missing : {"9", "not json", "\"7\" + 1"}) {
            push_page_callback(page.window(), "onNotificationActivated", {script_text_literal(missing)});
        }
        push_page_callback(page.window(), "onNotificationActivated", {script_text_literal("7")});
        page.wait_until("document.querySelectorAll('#messages-list li.message-shown').length === 1");
        EXPECT_EQ(page.eval(marked), Json::array({"first"}));
        push_page_callback(page.window(), "onNotificationActivated", {script_text_literal("\"m-8\"")});
        page.wait_until("document.querySelector('#messages-list li.message-shown .message-text').textContent === 'second'");
        EXPECT_EQ(page.eval(marked), Json::array({"second"}));
    });
}

// Every entry shows a clock time, but none builds a date formatter of its own: a formatter holds
// memory that the page's collector does not see, so one per entry made the page's process grow
// by megabytes between two collections while messages streamed in.
TEST_F(PagesTest, FeedEntriesShowTheirTimeWithoutAFormatterEach) {
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        const std::string expected =
            page.eval("new Date(1700000000 * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' })")
                .get<std::string>();
        page.eval(R"((() => {
          window.formattersMade = 0;
          const Made = Intl.DateTimeFormat;
          Intl.DateTimeFormat = function (...args) { window.formattersMade++; return new Made(...args); };
          for (const name of ['toLocaleString', 'toLocaleTimeString', 'toLocaleDateString']) {
            const own = Date.prototype[name];
            Date.prototype[name] = function (...args) { window.formattersMade++; return own.apply(this, args); };
          }
        })())");
        for (int i = 0; i < 20; ++i) {
            push_page_callback(page.window(), "onCellMessageReceived",
                               {script_text_literal("a::cell"), script_text_literal("b::cell"),
                                script_text_literal("message " + std::to_string(i)), script_text_literal("1700000000"),
                                std::to_string(i)});
            push_page_callback(page.window(), "onConsoleSyncReceived", {script_text_literal("{\"n\": " + std::to_string(i) + "}")});
        }
        page.wait_until("document.querySelectorAll('#messages-list li').length === 20 && "
                        "document.querySelectorAll('#feed-list li').length === 20");
        EXPECT_EQ(page.text("#messages-list li .feed-time"), expected);
        EXPECT_EQ(page.eval("/^\\d\\d\\D\\d\\d\\D\\d\\d/.test(document.querySelector('#feed-list li .feed-time').textContent)"), true);
        EXPECT_EQ(page.eval("window.formattersMade"), 0);
    });
}

// A kept push as the application answers it: an operation and its cell message, `extra` on
// the message.
Json kept_push(int seq, const std::string& text, Json extra = Json::object()) {
    Json message{{"from_cell_id", "a"}, {"to_cell_id", "b"}, {"message", text}, {"timestamp", "1700000000"}, {"id", seq}};
    message.update(extra);
    return Json{{"seq", seq}, {"operation", "{\"n\": " + std::to_string(seq) + "}"}, {"cell_message", message}};
}

// The feeds take the application's kept pushes after the last one they have, each once and in
// order, count what was no longer kept, show a cut text with a way to the whole of it, and
// keep within their size however large the texts.
TEST_F(PagesTest, FeedsTakeKeptPushesOnceInOrderAndStayWithinTheirSize) {
    app.answer_with("console_sync_since",
                    {Json{{"entries", {kept_push(1, "one"), kept_push(2, "two")}}, {"last", 3}, {"dropped", 0}, {"more", true}},
                     Json{{"entries", {kept_push(2, "two"), kept_push(3, std::string(4096, 'c'), {{"message_length", 600000}})}},
                          {"last", 3}, {"dropped", 5}, {"more", false}},
                     Json{{"entries", Json::array()}, {"last", 3}, {"dropped", 0}, {"more", false}}});
    app.answer("console_sync_entry", [](const Json&) { return Json{{"seq", 3}, {"cell_message", {{"message", "the whole text"}}}}; });
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        page.wait_until("document.querySelectorAll('#messages-list li').length === 3");
        EXPECT_EQ(page.eval("[...document.querySelectorAll('#messages-list .message-text')].map((n) => n.textContent.length)"),
                  Json::array({4096, 3, 3}));
        EXPECT_EQ(page.eval("document.querySelectorAll('#feed-list li').length"), 3);
        EXPECT_EQ(page.text("#feed-count"), "3 · 5 not kept");
        const auto asked = app.calls("console_sync_since");
        ASSERT_GE(asked.size(), 2u);
        EXPECT_EQ(asked[0], Json::array({0}));
        EXPECT_EQ(asked[1], Json::array({2}));

        page.eval("document.querySelector('#messages-list [data-whole-text]').click()");
        EXPECT_EQ(app.wait_call("console_sync_entry"), Json::array({3}));
        page.wait_until("document.querySelector('#messages-list .message-text').textContent === 'the whole text'");

        // A nudge: the page asks after what it has.
        page.eval("onSyncAvailable()");
        EXPECT_EQ(app.wait_call("console_sync_since", asked.size() + 1), Json::array({3}));

        // Texts of 300 KB: the feed keeps the newest within its size.
        for (int i = 0; i < 6; ++i) {
            push_page_callback(page.window(), "onCellMessageReceived",
                               {script_text_literal("a"), script_text_literal("b"),
                                script_text_literal(std::string(300000, 'x') + std::to_string(i)),
                                script_text_literal("1700000000"), std::to_string(i)});
        }
        page.wait_until("document.querySelector('#messages-list .message-text').textContent.endsWith('x5')");
        EXPECT_EQ(page.eval("document.querySelectorAll('#messages-list li').length"), 3);
        EXPECT_EQ(page.text("#messages-count"), "latest 3 of 9");
    });
}

// A full list gives its oldest entry to the newest push instead of dropping it and making one:
// dropped entries stayed in memory until one of the page heap's rare full collections, and a
// stream of messages made the page's process grow by megabytes a minute. A reused entry keeps
// nothing of the push it showed before, not even an answer for it that comes late.
TEST_F(PagesTest, FullFeedsReuseTheirOldestEntryWithNothingLeftOfIt) {
    app.answer_with("console_sync_since",
                    {Json{{"entries", {kept_push(1, std::string(4096, 'c'), {{"message_length", 600000}})}},
                          {"last", 1}, {"dropped", 0}, {"more", false}},
                     Json{{"entries", Json::array()}, {"last", 1}, {"dropped", 0}, {"more", false}}});
    std::promise<void> release;
    const std::shared_future<void> held = release.get_future().share();
    app.answer("console_sync_entry", [held](const Json&) {
        held.wait();
        return Json{{"seq", 1}, {"cell_message", {{"message", "the whole text of the first"}}}};
    }, /*slow=*/true);
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        const ReleaseAtEnd release_at_end{release};
        page.wait_until("document.querySelector('#messages-list [data-whole-text]')");
        page.eval("(() => { window.first = document.querySelector('#messages-list li');"
                  " window.asking = window.first.querySelector('[data-whole-text]'); window.asking.click(); })()");
        app.wait_call("console_sync_entry");

        for (int i = 2; i <= 201; ++i) {
            push_page_callback(page.window(), "onCellMessageReceived",
                               {script_text_literal("a::cell"), script_text_literal("b::cell"),
                                script_text_literal("message " + std::to_string(i)), script_text_literal("1700000000"),
                                std::to_string(i)});
        }
        page.wait_until("document.getElementById('messages-count').textContent === 'latest 200 of 201'");
        EXPECT_EQ(page.eval("document.querySelector('#messages-list li') === window.first"), true);
        EXPECT_EQ(page.eval("document.querySelectorAll('#messages-list li').length"), 200);
        EXPECT_EQ(page.eval("document.querySelectorAll('#messages-list [data-whole-text]').length"), 0);
        EXPECT_EQ(page.eval("window.first.getAttribute('data-message-id')"), "201");

        // The whole text of the push the entry showed before arrives now; the entry keeps the new one.
        release.set_value();
        page.wait_until("!window.asking.hasAttribute('aria-busy')");
        EXPECT_EQ(page.text("#messages-list li .message-text"), "message 201");
        EXPECT_EQ(page.text("#messages-list li:last-child .message-text"), "message 2");
    });
}

TEST_F(PagesTest, TitleBarDragSendsScreenDeltasAtMostOncePerFrame) {
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        // Ten moves within one frame become one call with their sum.
        page.eval("(() => { const a = document.getElementById('titlebar-drag');"
                  "const ev = (type, x, y) => a.dispatchEvent(new PointerEvent(type, {pointerId: 7, button: 0, screenX: x, screenY: y, bubbles: true}));"
                  "ev('pointerdown', 500, 300); for (let i = 1; i <= 10; i++) ev('pointermove', 500 + 3 * i, 300 - 2 * i); })()");
        EXPECT_EQ(app.wait_call("drag_window"), Json::array({30, -20}));
        page.settle();
        page.eval("(() => { const a = document.getElementById('titlebar-drag');"
                  "a.dispatchEvent(new PointerEvent('pointermove', {pointerId: 7, screenX: 531, screenY: 280, bubbles: true}));"
                  "a.dispatchEvent(new PointerEvent('pointerup', {pointerId: 7, screenX: 531, screenY: 280, bubbles: true})); })()");
        EXPECT_EQ(app.wait_call("drag_window", 2), Json::array({1, 0}));
        page.eval("document.getElementById('titlebar-drag').dispatchEvent(new PointerEvent('pointermove', {pointerId: 7, screenX: 900, screenY: 900, bubbles: true}))");
        page.settle();
        EXPECT_EQ(app.calls("drag_window").size(), 2u);
        page.eval("document.getElementById('titlebar-drag').dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))");
        app.wait_call("maximize_window");
        page.eval("(document.getElementById('window-minimize').click(), document.getElementById('window-close').click())");
        app.wait_call("minimize_window");
        app.wait_call("close");
    });
}

std::string pem_challenge(const std::string& pem) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(pem.data()), pem.size(), digest);
    return veltrane::base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

const std::string sample_pem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEn2xB7mVd0o3Yt1Vq3nSx0a4mXc9R\n"
    "q8QdE2lY0Hn5pXcK7Jm1fVb2uW9sT3aR6eD8oP0iL4kN7hG5jF2sA1qZ3w==\n"
    "-----END PUBLIC KEY-----\n";

Json sample_settings_variables() {
    const Json info{{"cell_id", "northwind.example::cell"}, {"operator", "Northwind Trading Ltd"},
                    {"public_key", sample_pem}, {"dns", 0}, {"legal", 0}};
    return {{"host", "northwind.example::cell"},
            {"operator", "Northwind Trading Ltd"},
            {"cell_type", "business"},
            {"dns_status", "False"},
            {"legal_status", "False"},
            {"has_mnemonic", true},
            {"dns_challenge", dns_challenge(info)},
            {"cell_info", info}};
}

// The settings page holds no phrase until the user asks to see it; it then fetches it,
// copies it as a secret, and drops it again when hidden.
TEST_F(PagesTest, SettingsFetchesThePhraseOnlyWhenShown) {
    app.answer_with("get_cell_credentials", {{{"mnemonic", "\"" + valid_phrase + "\""}, {"host", "h"}}});
    app.answer_with("copy_to_clipboard", {{{"success", true}}});
    const std::string html = render("settings.html", sample_settings_variables());
    EXPECT_EQ(html.find("sausage"), std::string::npos);
    run_page(html, [&](Page& page) {
        const auto shows_phrase = [&] { return page.eval("document.body.innerText.includes('sausage')").get<bool>(); };
        EXPECT_FALSE(shows_phrase());
        EXPECT_TRUE(app.calls("get_cell_credentials").empty());
        page.eval("document.getElementById('phrase-toggle').click()");
        app.wait_call("get_cell_credentials");
        page.wait_until("document.querySelectorAll('#phrase-box .word').length === 12");
        page.eval("document.getElementById('phrase-copy').click()");
        EXPECT_EQ(app.wait_call("copy_to_clipboard"), Json::array({valid_phrase, true}));
        page.eval("document.getElementById('phrase-toggle').click()");
        page.wait_until("document.querySelectorAll('#phrase-box .word').length === 0");
        EXPECT_FALSE(shows_phrase());
    });
}

// The TXT value is the application's, rendered with the page; the page computes nothing.
TEST_F(PagesTest, SettingsShowsTheDnsValueTheApplicationComputed) {
    const std::string dns_failed = "DNS validation failed. Please check your DNS records and try again.";
    app.answer_with("verify_ownership", {failure(answer_kind::failed, dns_failed, {{"status", "failed"}, {"message", dns_failed}})});
    Json variables = sample_settings_variables();
    EXPECT_EQ(variables["dns_challenge"], pem_challenge(sample_pem));
    run_page(render("settings.html", variables), [&](Page& page) {
        EXPECT_EQ(page.text("#dns-value"), pem_challenge(sample_pem));
        EXPECT_EQ(page.text("#dns-domain"), "northwind.example");
        page.eval("document.getElementById('dns-verify').click()");
        EXPECT_EQ(app.wait_call("verify_ownership"), Json::array({pem_challenge(sample_pem)}));
        page.wait_until("!document.getElementById('dns-error').hidden");
        EXPECT_EQ(page.text("#dns-error"), "DNS validation failed. Please check your DNS records and try again.");

        variables["dns_challenge"] = "value-of-the-application";
        page.load(render("settings.html", variables));
        EXPECT_EQ(page.text("#dns-value"), "value-of-the-application");
        page.eval("document.getElementById('dns-verify').click()");
        EXPECT_EQ(app.wait_call("verify_ownership", 2), Json::array({"value-of-the-application"}));

        // Without a key in the network's record there is no value, and nothing to verify.
        variables["cell_info"].erase("public_key");
        variables["dns_challenge"] = dns_challenge(variables["cell_info"]);
        EXPECT_EQ(variables["dns_challenge"], nullptr);
        page.load(render("settings.html", variables));
        EXPECT_EQ(page.text("#dns-value"), "Not available");
        EXPECT_EQ(page.eval("document.getElementById('dns-verify').getAttribute('aria-disabled')"), "true");
        EXPECT_TRUE(page.text("#dns-error").starts_with("The TXT value comes from your cell's public key"));
        page.eval("document.getElementById('dns-verify').click()");
        page.settle();
        EXPECT_EQ(app.calls("verify_ownership").size(), 2u);
    });
}

TEST_F(PagesTest, SettingsShowsTheNewSubCellPhraseOnceAndSendsTheLegalKeys) {
    app.answer_with("add_sub_cell", {{{"success", true}, {"mnemonic", valid_phrase}, {"cell_id", false}}});
    const std::string legal_failed = "Legal entity verification failed. Please check your information and try again.";
    app.answer_with("verify_legal_entity", {failure(answer_kind::failed, legal_failed, {{"status", "failed"}, {"message", legal_failed}})});
    run_page(render("settings.html", sample_settings_variables()), [&](Page& page) {
        EXPECT_FALSE(page.eval("document.body.innerText.includes('sausage')").get<bool>());
        page.eval("(document.getElementById('sub-name').value = 'Front desk', document.getElementById('sub-create').click())");
        EXPECT_EQ(app.wait_call("add_sub_cell"), Json::array({"Front desk"}));
        page.wait_until("document.querySelector('#sub-once .word-grid')");
        EXPECT_TRUE(page.eval("document.getElementById('sub-once').textContent.includes('shown only now')").get<bool>());
        EXPECT_TRUE(page.eval("document.getElementById('sub-once').textContent.includes('The network gave no id for it.')").get<bool>());
        page.eval("[...document.querySelectorAll('#sub-once button')].find((b) => b.textContent === 'I have saved it').click()");
        EXPECT_FALSE(page.eval("document.body.innerText.includes('sausage')").get<bool>());

        page.eval("(() => { for (const [k, v] of Object.entries({company_name: 'Northwind', registration_number: 'HRB 1',"
                  "country: 'DE', address: 'Kai 1, Hamburg'})) document.getElementById(k).value = v;"
                  "document.getElementById('legal-submit').click(); })()");
        EXPECT_EQ(app.wait_call("verify_legal_entity"),
                  Json::array({{{"company_name", "Northwind"}, {"registration_number", "HRB 1"}, {"country", "DE"}, {"address", "Kai 1, Hamburg"}}}));
        page.wait_until("!document.getElementById('legal-error').hidden");
        EXPECT_EQ(page.text("#legal-error"), "Legal entity verification failed. Please check your information and try again.");
    });
}

// The computer's choices show what the application keeps; a change is sent at once, and one the
// application refuses goes back to the kept choice with the reason in place.
TEST_F(PagesTest, SettingsKeepsTheDesktopChoicesAndUndoesARefusedOne) {
    app.answer_with("get_preferences", {{{"success", true}, {"notification_content", "sender_only"}, {"auto_lock", "never"}}});
    app.answer_with("set_preference", {{{"success", true}}, failure(answer_kind::failed, "disk full", {{"success", false}, {"error", "disk full"}})});
    run_page(render("settings.html", sample_settings_variables()), [&](Page& page) {
        page.wait_until("!document.getElementById('auto-lock').disabled");
        EXPECT_EQ(page.eval("document.getElementById('notification-content').value"), "sender_only");
        EXPECT_EQ(page.eval("document.getElementById('auto-lock').value"), "never");
        const auto choose = [&](const std::string& id, const std::string& value) {
            page.eval("(() => { const s = document.getElementById('" + id + "'); s.value = '" + value +
                      "'; s.dispatchEvent(new Event('change')); })()");
        };
        choose("notification-content", "nothing");
        EXPECT_EQ(app.wait_call("set_preference"), Json::array({"notification_content", "nothing"}));
        page.wait_until("document.querySelector('.toasts') && document.querySelector('.toasts').textContent.includes('Saved.')");
        choose("auto-lock", "5");
        EXPECT_EQ(app.wait_call("set_preference", 2), Json::array({"auto_lock", "5"}));
        page.wait_until("!document.getElementById('desktop-error').hidden");
        EXPECT_EQ(page.text("#desktop-error"), "Your choice could not be kept: disk full");
        EXPECT_EQ(page.eval("document.getElementById('auto-lock').value"), "never");
        EXPECT_EQ(page.eval("document.getElementById('notification-content').value"), "nothing");
    });
}

// A form checked on submit marks each field that is wrong, says why, takes the focus to the
// first of them and sends nothing: the settings page's legal data.
TEST_F(PagesTest, LegalFormMarksEachWrongFieldAndFocusesTheFirst) {
    run_page(render("settings.html", sample_settings_variables()), [&](Page& page) {
        page.eval("(() => { document.getElementById('company_name').value = 'Northwind';"
                  "document.getElementById('country').value = 'DE';"
                  "document.getElementById('legal-submit').click(); })()");
        page.wait_until("!document.getElementById('legal-error').hidden");
        EXPECT_EQ(page.text("#legal-error"), "Fill in every field except the VAT or tax number.");
        EXPECT_EQ(page.eval("[...document.querySelectorAll('#legal-form [aria-invalid]')].map((i) => i.id).join()"),
                  "registration_number,address");
        EXPECT_EQ(page.eval("document.activeElement.id"), "registration_number");
        EXPECT_TRUE(app.calls("verify_legal_entity").empty());
    });
}

// The same on the home page's business form. (A test shows one page: the page's reports are
// keyed by a count that starts again with each page.)
TEST_F(PagesTest, BusinessFormMarksEachWrongFieldAndFocusesTheFirst) {
    run_page(render("home.html"), [&](Page& page) {
        page.eval("document.getElementById('business-head').click()");
        page.eval("(() => { document.getElementById('business-email').value = 'not an address';"
                  "document.getElementById('send-code-button').click(); })()");
        page.wait_until("!document.getElementById('business-name-error').hidden");
        EXPECT_EQ(page.text("#business-email-error"), "Enter your business e-mail address, such as name@company.com.");
        EXPECT_EQ(page.text("#business-name-error"), "Enter the name of your business.");
        EXPECT_EQ(page.eval("[...document.querySelectorAll('#business-form [aria-invalid]')].map((i) => i.id).join()"),
                  "business-email,business-name");
        EXPECT_EQ(page.eval("document.activeElement.id"), "business-email");
        EXPECT_TRUE(app.calls("send_verification_email").empty());
    });
}

// Disconnecting or deleting that failed says why in the dialog at once; the page stays.
TEST_F(PagesTest, SettingsShowsADisconnectOrDeleteFailureInPlace) {
    app.answer_with("disconnect_cell", {failure(answer_kind::failed, "no window")});
    app.answer_with("delete_cell", {failure(answer_kind::failed, "the network did not confirm the deletion")});
    run_page(render("settings.html", sample_settings_variables()), [&](Page& page) {
        const struct {
            std::string button, confirm, operation, shown;
        } cases[] = {
            {"disconnect-button", "Disconnect", "disconnect_cell", "Disconnecting failed: no window"},
            {"delete-button", "Delete cell", "delete_cell", "Deleting failed: the network did not confirm the deletion"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.operation);
            page.eval("document.getElementById('" + c.button + "').click()");
            page.wait_until("document.querySelector('dialog[open]')");
            page.eval("[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === '" + c.confirm + "').click()");
            app.wait_call(c.operation);
            page.wait_until("!document.querySelector('dialog[open] [role=alert]').hidden");
            EXPECT_EQ(page.text("dialog[open] [role=alert]"), c.shown);
            page.eval("[...document.querySelectorAll('dialog[open] button')].find((b) => b.textContent === 'Cancel').click()");
            page.wait_until("!document.querySelector('dialog[open]')");
        }
    });
}

// Content that is not the page's own opens in the framed panel over the page: what lies behind
// the panel is inert while it is open (the title bar stays usable), and Escape closes it and
// gives the focus back to what opened it. On the console an agent's page, on the settings page
// the bridge explorer in its sandboxed frame.
TEST_F(PagesTest, FramedPanelMakesWhatIsBehindInertAndEscapeReturnsTheFocus) {
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", "<p>an agent</p>"}}});
    app.answer_with("load_test_html", {{{"html", render("test_html_sdk.html")}}});
    const struct {
        std::string page;
        Json variables;
        std::string opener, behind;
    } cases[] = {
        {"tx.html", sample_tx_variables(), "#panel-cells [aria-label^=\"Open the page of harbor\"]", "#work > .console"},
        {"settings.html", sample_settings_variables(), "#sdk-open", ".app-main"},
    };
    // One window for both pages: a second window's page would count its evaluations anew.
    run_page(render("splash.html"), [&](Page& page) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.page);
            page.load(render(c.page, c.variables));
            const std::string opener = "document.querySelector(" + Json(c.opener).dump() + ")";
            const std::string behind_inert = "document.querySelector(" + Json(c.behind).dump() + ").hasAttribute('inert')";
            EXPECT_FALSE(page.eval(behind_inert).get<bool>());
            page.eval("(" + opener + ".focus(), " + opener + ".click())");
            page.wait_until("!document.getElementById('overlay').hidden");
            EXPECT_TRUE(page.eval(behind_inert).get<bool>());
            EXPECT_EQ(page.eval("document.querySelectorAll('#titlebar[inert], #titlebar [inert], #overlay[inert]').length"), 0);
            EXPECT_EQ(page.eval("document.activeElement.id"), "frame-close");
            expect_nothing_injected(page);
            page.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
            EXPECT_TRUE(page.eval("document.getElementById('overlay').hidden").get<bool>());
            EXPECT_FALSE(page.eval(behind_inert).get<bool>());
            EXPECT_TRUE(page.eval("document.activeElement === " + opener).get<bool>());
            EXPECT_EQ(page.eval("document.querySelectorAll('#frame-host *').length"), 0);
        }
    }, 1250, 750, "true");
}

// The bridge explorer sends what is typed as texts, whatever they look like; only the legal
// data (a JSON object) and the drag deltas (numbers) are read.
TEST_F(PagesTest, BridgeExplorerSendsTextsAsTexts) {
    const auto call = [](Page& page, const std::string& name, const std::vector<std::pair<std::string, std::string>>& args) {
        std::string script = "(() => {";
        for (const auto& [param, value] : args) {
            script += "document.getElementById(" + Json("arg-" + name + "-" + param).dump() + ").value = " + Json(value).dump() + ";";
        }
        script += "document.querySelector('form[aria-label=\"" + name + "\"]').requestSubmit(); })()";
        page.eval(script);
    };
    run_page(render("test_html_sdk.html"), [&](Page& page) {
        const struct {
            std::string name;
            std::vector<std::pair<std::string, std::string>> typed;
            Json sent;
        } cases[] = {
            {"connect_cell", {{"mnemonic", "12345"}}, Json::array({"12345"})},
            {"console_activate_tx", {{"payload_json", R"({"type": "ping"})"}, {"target_cell_id", "42"}},
             Json::array({R"({"type": "ping"})", "42"})},
            {"add_sub_cell", {{"sub_cell_name", R"("quoted")"}}, Json::array({R"("quoted")"})},
            {"copy_to_clipboard", {{"text", "null"}}, Json::array({"null"})},
            {"verify_legal_entity", {{"legal_data", R"({"company_name": "N", "country": "DE"})"}},
             Json::array({{{"company_name", "N"}, {"country", "DE"}}})},
            {"drag_window", {{"dx", "5"}, {"dy", "-3"}}, Json::array({5, -3})},
        };
        for (const auto& c : cases) {
            call(page, c.name, c.typed);
            EXPECT_EQ(app.wait_call(c.name), c.sent) << c.name;
        }
        call(page, "verify_legal_entity", {{"legal_data", "not json"}});
        page.wait_until("document.querySelector('[aria-label=\"Result of verify_legal_entity\"]').textContent.startsWith('Not sent: legal_data is not valid JSON')");
        EXPECT_EQ(app.calls("verify_legal_entity").size(), 1u);
    });
}

// A list that could not be fetched says why and how to go on, with a Retry that asks again and
// then shows the list; it never says that the network has none. The status likewise.
TEST_F(PagesTest, ListsThatCouldNotBeFetchedSayWhyAndRetry) {
    const Json agents = {{{"agent_id", "shop"}, {"name", "Shop"}, {"creator", "weather-desk.example::cell"}}};
    const struct {
        std::string_view kind;
        std::string text, shown;
    } cases[] = {
        {answer_kind::network, "connection refused",
         "The network could not be reached (connection refused). Check your connection, then retry."},
        {answer_kind::too_large, "an answer larger than 4194304 bytes",
         "The network's answer was too large to take (an answer larger than 4194304 bytes). Retry later; if it stays too "
         "large, the network is sending more than this application accepts."},
        {answer_kind::timeout, "Operation timed out", "No answer came in time. Retry in a moment."},
        {answer_kind::failed, "The network refused the request", "The network refused the request"},
        {answer_kind::busy, "too many calls at once", "The application is busy with other requests. Wait a moment, then retry."},
    };
    Json variables = sample_tx_variables();
    variables["cells"] = Json::array();
    variables["pending"] = {"cells", "status"};
    run_page(render("splash.html"), [&](Page& page) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.kind));
            app.answer_with("console_list_cells", {failure(c.kind, c.text), sample_tx_variables()["cells"]});
            app.answer_with("console_list_agents", {failure(c.kind, c.text), agents});
            app.answer_with("console_cell_status", {failure(c.kind, c.text), {{"dns_status", "True"}, {"legal_status", "True"}}});
            page.load(render("tx.html", variables));
            for (const std::string what : {"cells", "agents"}) {
                const std::string panel = "#panel-" + what;
                const std::string retry = "document.querySelector('" + panel + " [data-retry]')";
                page.wait_until(retry);
                EXPECT_EQ(page.text(panel + " [role=alert]"), "The " + what + " could not be listed: " + c.shown);
                page.eval(retry + ".click()");
                page.wait_until("!" + retry + " && !document.querySelector('" + panel + " .spinner')");
            }
            EXPECT_TRUE(page.eval("document.getElementById('panel-cells').textContent.includes('harbor-logistics.example::cell')").get<bool>());
            EXPECT_TRUE(page.eval("document.getElementById('panel-agents').textContent.includes('Shop')").get<bool>());
            page.wait_until("document.getElementById('status-retry')");
            EXPECT_EQ(page.text("#status-badges [role=alert]"), "The status could not be checked: " + c.shown);
            page.eval("document.getElementById('status-retry').click()");
            page.wait_until("document.getElementById('status-badges').textContent.includes('DNS verified')");
        }
    }, 1250, 750, "true");
}

// A list the network gave empty is an empty list: its panel says so.
TEST_F(PagesTest, EmptyListsSayTheNetworkHasNone) {
    app.answer_with("console_list_cells", {Json::array()});
    app.answer_with("console_list_agents", {Json::array()});
    Json variables = sample_tx_variables();
    variables["cells"] = Json::array();
    variables["pending"] = {"cells"};
    run_page(render("tx.html", variables), [&](Page& page) {
        page.wait_until("!document.querySelector('#panel-cells .spinner') && !document.querySelector('#panel-agents .spinner')");
        EXPECT_EQ(page.text("#panel-cells"), "The network listed no cells. Refresh to ask again.");
        EXPECT_EQ(page.text("#panel-agents"), "No agents are published on the network yet.");
        EXPECT_EQ(page.eval("document.querySelectorAll('[data-retry], #list-error:not([hidden])').length"), 0);
    });
}

// A transaction's reply with a non-empty `html` member opens it as the dashboard, from the
// target it was sent to, and shows the reply as ever; an empty one opens nothing.
TEST_F(PagesTest, DashboardOpensFromTheTransactionsReply) {
    std::vector<Json> replies;
    for (const Json& empty : {Json(), Json(false), Json(0), Json(""), Json::array(), Json::object()}) {
        replies.push_back({{"status", "ok"}, {"html", empty}});
    }
    replies.push_back({{"status", "ok"}, {"html", "<style>html{background:rgb(0,0,200)}</style><p>dashboard</p>"}});
    app.answer_with("console_activate_tx", replies);
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        for (std::size_t i = 0; i < replies.size(); ++i) {
            SCOPED_TRACE(replies[i].dump());
            page.eval("(document.getElementById('reply-box').replaceChildren(), document.getElementById('send-button').click())");
            app.wait_call("console_activate_tx", i + 1);
            page.wait_until("document.querySelector('#reply-box pre')");
            EXPECT_EQ(Json::parse(page.text("#reply-box pre")), replies[i]);
            EXPECT_EQ(page.eval("document.getElementById('overlay').hidden").get<bool>(), i + 1 < replies.size());
        }
        EXPECT_EQ(page.text("#frame-title"), "Dashboard");
        EXPECT_EQ(page.text("#frame-source"), "northwind.example::cell");
        const auto [x, y] = middle_of(page, "frame-host");
        EXPECT_EQ(colour_at(page.window(), x, y, {0, 0, 200}), (std::array<int, 3>{0, 0, 200}));
        EXPECT_EQ(page.eval("document.querySelectorAll('#frame-host *, iframe').length"), 0);
    });
}

// What a failed save says depends on whether the password was set: not set (the operation's
// own failure, with its answer, or a call that did not get through) lets the user save again;
// set with plain files left says so in its own words; set, with the transaction page that did
// not come, offers to open the cell.
TEST_F(PagesTest, HomeSaysWhetherAFailedPasswordIsSet) {
    const std::string left = "Your password is set and your credentials are sealed, but .env could not be removed. It is still "
                             "there unencrypted; save the same password again to remove it.";
    const struct {
        Json answer;
        std::string shown;
        bool set;
    } cases[] = {
        {failure(answer_kind::failed, "disk full", {{"status", "error"}, {"message", "disk full"}}), "Your password could not be set: disk full", false},
        {failure(answer_kind::timeout, "Operation timed out"), "Your password could not be set: No answer came in time. Retry in a moment.", false},
        {failure(answer_kind::failed, left, {{"status", "error"}, {"message", left}, {"vault_set", true}}), left, false},
        {failure(answer_kind::failed, "the window is gone"), "Your password is set, but your cell could not be opened: the window is gone", true},
    };
    app.answer_with("create_community_cell", {{{"status", "success"}, {"show_password_modal", true}}});
    run_page(render("splash.html"), [&](Page& page) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shown);
            app.answer_with("set_vault_password", {c.answer});
            page.load(render("home.html"));
            save_first_password(page);
            page.wait_until("!document.getElementById('password-error').hidden");
            EXPECT_EQ(page.text("#password-error"), c.shown);
            EXPECT_EQ(page.eval("document.getElementById('password-save').hidden").get<bool>(), c.set);
            EXPECT_EQ(page.eval("document.getElementById('password-open').hidden").get<bool>(), !c.set);
            EXPECT_TRUE(page.eval("document.getElementById('password-progress').hidden").get<bool>());
        }
    }, 1250, 750, "true");
}

// Pushes that could not be fetched are said once, and the next nudge asks again; a whole text
// that could not be fetched says why beside its button, which asks again, and one no longer
// kept says so in its place.
TEST_F(PagesTest, PushesAndWholeTextsThatCouldNotBeFetchedSayWhy) {
    app.answer_with("console_sync_since",
                    {failure(answer_kind::internal, "the kept pushes could not be read"),
                     Json{{"entries", {kept_push(1, "cut", {{"message_length", 600000}})}}, {"last", 1}, {"dropped", 0}, {"more", false}},
                     Json{{"entries", Json::array()}, {"last", 1}, {"dropped", 0}, {"more", false}}});
    app.answer_with("console_sync_entry",
                    {failure(answer_kind::timeout, "Operation timed out"), failure(answer_kind::failed, "This push is no longer kept")});
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        page.wait_until("document.querySelector('.toast.error')");
        EXPECT_EQ(page.text(".toast.error .toast-text"),
                  "New pushes could not be fetched: Something went wrong in the application (the kept pushes could not be "
                  "read). Try again; if it keeps happening, restart the application.");
        page.eval("onSyncAvailable()");
        page.wait_until("document.querySelector('#messages-list [data-whole-text]')");

        page.eval("document.querySelector('#messages-list [data-whole-text]').click()");
        app.wait_call("console_sync_entry");
        page.wait_until("document.querySelector('#messages-list [data-whole-failure]')");
        EXPECT_EQ(page.text("#messages-list [data-whole-failure]"),
                  "The whole text could not be fetched: No answer came in time. Retry in a moment.");
        page.wait_until("!document.querySelector('#messages-list [data-whole-text]').hasAttribute('aria-busy')");
        page.eval("document.querySelector('#messages-list [data-whole-text]').click()");
        app.wait_call("console_sync_entry", 2);
        page.wait_until("!document.querySelector('#messages-list [data-whole-text]')");
        EXPECT_EQ(page.eval("document.querySelectorAll('#messages-list [data-whole-failure]').length"), 0);
        EXPECT_EQ(page.text("#messages-list [role=alert]"), "This push is no longer kept");
        EXPECT_EQ(page.text("#messages-list .message-text"), "cut");
    });
}

// An outside page that the application could not show says why in its place, with a way to
// open it again.
TEST_F(PagesTest, OutsidePageThatCouldNotBeShownSaysWhy) {
    run_page(render("tx.html", sample_tx_variables()), [&](Page& page) {
        // A lone surrogate is no text the application takes.
        page.eval("frame.showOutside('Agent page', 'harbor-logistics.example::cell', '<p>\\ud800</p>', null, null)");
        page.wait_until("document.getElementById('frame-failed')");
        EXPECT_EQ(page.text("#frame-failed span"),
                  "This page could not be shown: The application refused this request. Restart the application if this keeps "
                  "happening.");
        EXPECT_EQ(page.eval("document.getElementById('frame-reopen').textContent"), "Open it again");
    });
}

// ---- Screenshots: every page, light and dark ----

struct Shot {
    std::string page;
    Json variables;
    std::function<void(Page&)> stage;  // puts the page into a state worth showing
    int width = 1250;
    int height = 750;
    std::string ready = "typeof ui === 'object'";
    std::string file = "";  // the picture's name, when not the page's
};

void save_png(const Image& image, const std::filesystem::path& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height,
                                                 image.width * 3, nullptr, nullptr);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        const std::string text = error != nullptr ? error->message : "unknown";
        g_clear_error(&error);
        throw std::runtime_error("cannot save " + path.string() + ": " + text);
    }
}

// Share of pixels that differ from the top-left one: a blank window has almost none.
double drawn_share(const Image& image) {
    std::size_t differ = 0;
    const std::size_t pixels = image.rgb.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (image.rgb[i * 3 + c] != image.rgb[c]) {
                ++differ;
                break;
            }
        }
    }
    return pixels == 0 ? 0 : double(differ) / double(pixels);
}

double mean_brightness(const Image& image) {
    double sum = 0;
    for (const auto byte : image.rgb) sum += byte;
    return image.rgb.empty() ? 0 : sum / double(image.rgb.size());
}

class ScreenshotTest : public PagesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScreenshotTest, EveryPageIsDrawn) {
    const bool dark = GetParam();
    const std::filesystem::path out = std::getenv("BRISKLORE_SCREENSHOT_DIR") != nullptr
                                          ? std::filesystem::path(std::getenv("BRISKLORE_SCREENSHOT_DIR"))
                                          : veltrane::testing::binary_dir() / "screenshots";
    std::filesystem::create_directories(out);

    app.answer_with("console_list_agents",
                    {{{{"agent_id", "forecast"}, {"name", "Forecast"}, {"logo", ""}, {"version", "2.3.1"},
                       {"creator", "weather-desk.example::cell"}, {"author", "Weather Desk"},
                       {"terms", "https://weather-desk.example/terms"}, {"privacy_policy", "https://weather-desk.example/privacy"},
                       {"dns", 1}, {"legal", 1}},
                      {{"agent_id", "invoices"}, {"name", "Invoice Assistant"}, {"logo", ""}, {"version", "1.0.4"},
                       {"creator", "ledgerly.example::cell"}, {"author", "Ledgerly"}, {"terms", ""},
                       {"privacy_policy", "https://ledgerly.example/privacy"}, {"dns", 1}, {"legal", 0}}}});
    app.answer_with("console_activate_tx", {{{"status", "ok"}, {"served_by", "harbor-logistics.example::cell"},
                                             {"balance", {{"currency", "EUR"}, {"amount", 1250.5}}}, {"latency_ms", 42}}});
    app.answer_with("unlock_vault", {failure(answer_kind::failed, "Wrong password", {{"status", "wrong_password"}, {"remaining", 3}})});
    app.answer_with("get_preferences", {{{"success", true}, {"notification_content", "sender_and_text"}, {"auto_lock", "15"}}});
    // An agent's page whose note form asks to save a note at once.
    app.answer_with("connect_to_agent", {{{"success", true}, {"online", true}, {"html", std::string(R"HTML(<!doctype html><html><head><style>
body{font:14px system-ui,sans-serif;margin:0;padding:24px;background:#f6f7f9;color:#1d2330}
h1{font-size:20px;margin:0 0 4px} .id,.muted{color:#5b6475;font-size:12px} section{background:#fff;border:1px solid #dde1e8;border-radius:8px;padding:12px 16px;margin-top:16px}
h2{font-size:15px;margin:0 0 6px}
@media (prefers-color-scheme: dark){body{background:#111318;color:#e7e9ee} section{background:#1a1d24;border-color:#2a2f3a} .id,.muted{color:#9aa3b2}}
</style></head><body><h1>Harbor notes</h1><p class="id">Cell harbor-logistics.example::cell</p>
<section><h2>Notes</h2><p>Key <b>container-HLX-4471</b> · Value <b>cleared customs in Rotterdam</b></p><p class="muted">Waiting for your decision…</p></section>
<script>parent.postMessage({ channel: 'agent-request', id: 1, kind: 'transaction', payload: { type: 'note_set', key: 'container-HLX-4471', value: 'cleared customs in Rotterdam', tags: ['customs', 'rotterdam'] } }, '*');</script>
</body></html>)HTML")}}});

    const std::vector<Shot> shots = {
        {"splash", Json::object(), nullptr, 400, 300, "true"},
        {"home", Json::object(), [](Page& page) {
             page.eval("(() => { const i = document.getElementById('word-1'); i.focus(); i.value = "
                       "'legal winner thank year wave sausage worth'; i.dispatchEvent(new Event('input')); })()");
             page.wait_until("document.getElementById('mnemonic-status').textContent === '7 of 12 words'");
         }},
        {"unlock", Json::object(), [](Page& page) {
             page.eval("(document.getElementById('password').value = 'not it', document.getElementById('unlock-button').click())");
             page.wait_until("document.getElementById('unlock-state').textContent.startsWith('Wrong')");
         }},
        {"tx", sample_tx_variables(), [](Page& page) {
             page.wait_until("!document.querySelector('#panel-agents .spinner')");
             page.eval("document.querySelector('.item-main[title=\"Send to harbor-logistics.example::cell\"]').click()");
             page.eval("(() => { const p = document.getElementById('payload'); p.value = JSON.stringify({type: 'balance', account: 'operations', currency: 'EUR'}, null, 2); p.dispatchEvent(new Event('input')); document.getElementById('send-button').click(); })()");
             page.wait_until("document.querySelector('#reply-box pre')");
             const std::vector<std::pair<std::string, std::string>> messages = {
                 {"harbor-logistics.example::cell", "Container HLX-4471 cleared customs in Rotterdam."},
                 {"weather-desk.example::cell", "Storm warning for the North Sea from 18:00. Shipments may be late."},
                 {"ledgerly.example::cell", "Invoice 2026-118 was paid."}};
             for (const auto& [from, text] : messages) {
                 push_page_callback(page.window(), "onCellMessageReceived",
                                    {script_text_literal(from), script_text_literal("northwind.example::cell"), script_text_literal(text),
                                     script_text_literal("1765900000"), "17"});
                 push_page_callback(page.window(), "onConsoleSyncReceived",
                                    {script_text_literal(veltrane::to_json_text(
                                        {{"type", "cell_message"}, {"cell_message", {{"from_cell_id", from}, {"message", text}}}}))});
             }
             push_page_callback(page.window(), "onConsoleSyncReceived",
                                {script_text_literal(veltrane::to_json_text({{"type", "directory_update"}, {"cells", 7}}))});
             page.wait_until("document.querySelectorAll('#messages-list li').length === 3");
         }},
        {"tx", sample_tx_variables(), [](Page& page) {
             page.wait_until("!document.querySelector('#panel-agents .spinner')");
             page.eval("document.querySelector('#panel-cells [aria-label^=\"Open the page of harbor\"]').click()");
             page.wait_until("document.getElementById('agent-send') && !document.getElementById('agent-send').hasAttribute('aria-disabled')");
             page.eval("document.getElementById('agent-refuse').focus()");
         }, 1250, 750, "typeof ui === 'object'", "agent-request"},
        {"settings", sample_settings_variables(), nullptr},
        {"settings", sample_settings_variables(), [](Page& page) {
             page.wait_until("!document.getElementById('auto-lock').disabled");
             page.eval("document.getElementById('desktop-section').scrollIntoView()");
         }, 1250, 750, "typeof ui === 'object'", "settings-desktop"},
        {"test_html_sdk", Json::object(), nullptr},
    };
    run_page(render("splash.html"), [&](Page& page) {
        for (const auto& shot : shots) {
            SCOPED_TRACE(shot.page);
            page.window().resize(shot.width, shot.height);
            page.load(render(shot.page + ".html", shot.variables), shot.ready);
            if (shot.stage) shot.stage(page);
            if (shot.file.empty()) page.eval("document.activeElement && document.activeElement.blur && document.activeElement.blur()");
            page.wait_until("innerWidth === " + std::to_string(shot.width) + " && innerHeight === " + std::to_string(shot.height));
            page.settle();
            std::this_thread::sleep_for(300ms);  // the last paint reaches the window
            const Image image = page.window().screenshot();
            EXPECT_EQ(image.width, shot.width);
            EXPECT_EQ(image.height, shot.height);
            EXPECT_GT(drawn_share(image), 0.01) << "a blank page";
            if (dark) {
                EXPECT_LT(mean_brightness(image), 90) << "not dark";
            } else {
                EXPECT_GT(mean_brightness(image), 170) << "not light";
            }
            save_png(image, out / ((shot.file.empty() ? shot.page : shot.file) + (dark ? "-dark.png" : "-light.png")));
        }
    }, 400, 300, "true", dark);
}

INSTANTIATE_TEST_SUITE_P(Themes, ScreenshotTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Dark") : std::string("Light"); });

// ---- The renderer refuses pages whose partials are missing ----

TEST(PageRendererTest, APartialThatIsMissingIsRefusedNamingItAndWhoUsesIt) {
    struct Case {
        std::string splash;
        std::map<std::string, std::string> partials;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"<html><head>{{> styles}}</head><body>{{>mark}}</body></html>", {{"styles", "<style></style>"}, {"mark", "M"}}, ""},
        {"<html><head>{{> styles}}</head><body></body></html>", {},
         "Template splash.html uses the partial styles, which is missing"},
        {"<html><head></head><body>{{>  titlebar  }}</body></html>", {{"titlebar", "<div>{{> mark}}</div>"}},
         "Partial titlebar uses the partial mark, which is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.splash);
        veltrane::testing::TempDir folder;
        std::filesystem::create_directories(folder.path() / "partials");
        for (const auto& name : PageRenderer::REQUIRED) {
            std::ofstream(folder.path() / std::string(name)) << "<!doctype html><html><head></head><body></body></html>";
        }
        std::ofstream(folder.path() / "splash.html") << c.splash;
        for (const auto& [name, text] : c.partials) std::ofstream(folder.path() / "partials" / (name + ".mustache")) << text;
        try {
            const PageRenderer renderer(folder.path());
            EXPECT_EQ(c.refusal, "") << "accepted";
        } catch (const TemplateError& e) {
            EXPECT_EQ(e.what(), c.refusal);
        }
    }
}

// ---- The native splash: drawn before the engine starts, it stands in for the splash page ----

struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;  // inclusive; empty when right < left
};

// Where the pixels that differ from the top-left one lie.
Box drawn_box(const Image& image) {
    Box box{image.width, image.height, -1, -1};
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
            if (std::equal(image.rgb.begin() + at, image.rgb.begin() + at + 3, image.rgb.begin())) continue;
            box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
        }
    }
    return box;
}

std::size_t count_colour(const Image& image, std::uint32_t rgb) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
        n += image.rgb[i] == (rgb >> 16 & 0xff) && image.rgb[i + 1] == (rgb >> 8 & 0xff) && image.rgb[i + 2] == (rgb & 0xff);
    }
    return n;
}

class NativeSplashTest : public PagesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NativeSplashTest, LooksLikeTheSplashPageHidesItAndGivesWayToIt) {
    const bool dark = GetParam();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    const std::uint32_t background = dark ? 0x111318 : 0xf6f7f9;
    const std::uint32_t accent = dark ? 0x5b8dff : 0x2f6fed;

    NativeSplashLook look;
    look.title = "native splash test";
    look.name = "brisklore";
    look.badge = "Beta";
    const auto splash = show_native_splash(look);
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->shown_at().has_value()) << "not drawn within the wait";

    WindowOptions options;
    options.html = render("splash.html");
    app.use_in(options);
    options.native_splash = splash;
    auto window = make_webview_window(std::move(options));
    brisklore::testing::run_window_with(*window, [&](Window&) {
        Page page(*window, app);
        page.wait_until("document.readyState === 'complete'");
        page.settle();
        std::this_thread::sleep_for(300ms);  // the page's paint reaches the window
        const Image covered = window->screenshot();

        // Over a page that turns red, the drawing still shows.
        page.eval("document.body.style.background = 'rgb(255, 0, 0)'");
        page.settle();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(count_colour(window->screenshot(), 0xff0000), 0u) << "the page shows through the native splash";
        page.eval("document.body.style.background = ''");
        page.settle();

        window->uncover();
        std::this_thread::sleep_for(300ms);
        const Image shown = window->screenshot();
        page.eval("document.body.style.background = 'rgb(255, 0, 0)'");
        page.settle();
        EXPECT_TRUE(testing::eventually([&] { return count_colour(window->screenshot(), 0xff0000) > 400u * 300u / 2; }))
            << "the page does not show once uncovered";

        // The drawing and the page: the same background and mark, the same place for it all.
        const auto corner = [](const Image& image) {
            return std::uint32_t(image.rgb[0]) << 16 | std::uint32_t(image.rgb[1]) << 8 | image.rgb[2];
        };
        EXPECT_EQ(corner(covered), background);
        EXPECT_EQ(corner(shown), background);
        const double drawn_accent = double(count_colour(covered, accent));
        const double page_accent = double(count_colour(shown, accent));
        EXPECT_GT(page_accent, 1000);
        EXPECT_NEAR(drawn_accent / page_accent, 1.0, 0.1) << drawn_accent << " accent pixels against " << page_accent;
        const Box drawn = drawn_box(covered), page_box = drawn_box(shown);
        for (const auto& [name, a, b] : {std::tuple{"left", drawn.left, page_box.left}, std::tuple{"top", drawn.top, page_box.top},
                                         std::tuple{"right", drawn.right, page_box.right},
                                         std::tuple{"bottom", drawn.bottom, page_box.bottom}}) {
            EXPECT_NEAR(a, b, 4) << name;
        }
        const std::filesystem::path out = std::getenv("BRISKLORE_SCREENSHOT_DIR") != nullptr
                                              ? std::filesystem::path(std::getenv("BRISKLORE_SCREENSHOT_DIR"))
                                              : veltrane::testing::binary_dir() / "screenshots";
        std::filesystem::create_directories(out);
        save_png(covered, out / (dark ? "splash-native-dark.png" : "splash-native-light.png"));
    });
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Themes, NativeSplashTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Dark") : std::string("Light"); });

}  // namespace
}  // namespace brisklore
