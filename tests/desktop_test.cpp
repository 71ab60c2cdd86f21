// The program on the user's desktop, as processes under Xvfb on a private session bus: one
// instance per user (a second start brings the first window to the front and ends with
// status 0, on the bus and without one), and notifications of cell messages through a
// recording notification service, with the content the user chose, only while the window is
// in the background; activating one brings the window back.

#include "tests/support/app_output.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_pages.hpp"
#include "tests/support/test_paths.hpp"
#include "tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <optional>

namespace brisklore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using testing::records_starting;
using testing::reports_in;
using veltrane::Json;
using veltrane::testing::binary_dir;
using veltrane::testing::patience;
using veltrane::testing::PrivateBus;
using veltrane::testing::RecordingNotificationService;
using veltrane::testing::Reply;
using veltrane::testing::source_dir;
using veltrane::testing::TempDir;
using veltrane::testing::TestServer;

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
        veltrane::testing::TestCa::trusted();
        write_test_pages(templates.path(), testing::TestPages::reporting_splash_moves_on);
        server.route("/api/list_cells",
                     Reply::json(Json{{"Cells", Json::array({Json{{"cell_id", "own-cell"}, {"operator", "Own Ltd"}},
                                                              Json{{"cell_id", "peer-cell"}, {"operator", "Peer & Co"}}})}}));
        server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::array()}}));
        server.wss().script("/sync/own-cell", veltrane::testing::WssScript{});
    }

    void with_cell() {
        veltrane::testing::write_credential_files(
            home.path() / ".veltrane",
            {{".env", "HOST=own-cell\nTYPE=community\n"}, {"private_key.pem", veltrane::testing::own_keys().private_pem}});
    }

    void choose_notification_content(const std::string& content) {
        veltrane::testing::write_file(home.path() / ".config/brisklore/settings.json",
                                      Json{{"notification_content", content}}.dump());
    }

    // A start of the program with the desktop session on; `bus` false leaves it without one.
    // The stand-in pages unless `template_dir` is given.
    std::unique_ptr<AppProcess> start(bool bus = true, const fs::path& template_dir = {}) {
        outputs.push_back(std::make_unique<TempDir>());
        std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                               {"XDG_RUNTIME_DIR", runtime.path().string()},
                                               {"TMPDIR", temp.path().string()},
                                               {"BRISKLORE_TEST_DESKTOP", "1"},
                                               {"ASAN_OPTIONS", "detect_leaks=0"}};
        if (!bus) env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        return std::make_unique<AppProcess>((binary_dir() / "tests/app_under_test").string(),
                                            std::vector<std::string>{server.host(), template_dir.empty()
                                                                                        ? templates.path().string()
                                                                                        : template_dir.string()},
                                            env,
                                            outputs.back()->path());
    }

    // Waits for the page after the splash; its name.
    static std::string first_page(AppProcess& app) {
        std::string name;
        app.wait_for_output(
            [&](const std::string& out, const std::string&) {
                for (const auto& r : reports_in(out)) {
                    if (r.name == "page" && r.value["name"] != "splash") name = r.value["name"].get<std::string>();
                }
                return !name.empty();
            },
            patience);
        if (name.empty()) throw std::runtime_error("no page after the splash; log:\n" + app.err());
        return name;
    }

    // Asks for the window's state until `wanted` holds for it; whether it did.
    static bool state_becomes(AppProcess& app, const std::function<bool(const Json&)>& wanted) {
        return veltrane::testing::eventually([&] {
            app.send_line("state");
            std::this_thread::sleep_for(50ms);
            const auto reports = reports_in(app.out());
            for (auto r = reports.rbegin(); r != reports.rend(); ++r) {
                if (r->name == "state") return wanted(r->value);
            }
            return false;
        });
    }
    static bool minimized(AppProcess& app) {
        app.send_line("page bridge.minimize_window()");
        return state_becomes(app, [](const Json& s) { return s["minimized"] == true; });
    }
    static bool in_front(AppProcess& app) {
        return state_becomes(app, [](const Json& s) { return s["minimized"] == false && s["focused"] == true; });
    }

    // A cell message whose payload names `from`, pushed as the network pushes it: with the
    // sender it authenticated in the operation's `from`, or, with `sender` null, none.
    void push_message(const std::string& from, const std::string& text, int id, const Json& sender) {
        const Json message{{"cell_message", {{"from_cell_id", from}, {"to_cell_id", "own-cell"}, {"message", text}, {"id", id}}}};
        Json top = Json::object();
        if (!sender.is_null()) top["from"] = sender;
        ASSERT_TRUE(veltrane::testing::eventually([&] {
            return server.wss().send("/sync/own-cell", veltrane::testing::pushed_operation(message, Json::object(), top)) == 1;
        }));
    }
    // From the sender it names.
    void push_message(const std::string& from, const std::string& text, int id) { push_message(from, text, id, Json(from)); }

    static bool logged(AppProcess& app, const std::string& record, std::size_t count = 1) {
        return app.wait_for_output(
            [&](const std::string&, const std::string& err) { return records_starting(err, record).size() >= count; },
            patience);
    }

    TempDir home;
    TempDir temp;
    TempDir runtime;
    TempDir templates;
    std::vector<std::unique_ptr<TempDir>> outputs;
    TestServer server;
};

// A second start, on the session bus or through the runtime folder, brings the first window
// back from its minimised state and ends at once with status 0, without a window of its own.
TEST_F(DesktopTest, SecondStartBringsTheFirstWindowToTheFrontAndEnds) {
    for (const bool bus : {true, false}) {
        SCOPED_TRACE(bus ? "on the session bus" : "without a session bus");
        std::optional<PrivateBus> private_bus;
        if (bus) private_bus.emplace();
        auto first = start(bus);
        ASSERT_EQ(first_page(*first), "home") << first->err();
        ASSERT_TRUE(minimized(*first)) << first->err();

        auto second = start(bus);
        const auto status = second->wait(patience);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << second->err();
        EXPECT_EQ(records_starting(second->err(), "INFO - The program runs already: its window is brought to the front").size(), 1u)
            << second->err();
        EXPECT_TRUE(reports_in(second->out()).empty());
        EXPECT_TRUE(records_starting(second->err(), "INFO - Async event loop started").empty());

        EXPECT_TRUE(in_front(*first)) << first->err();
        EXPECT_EQ(records_starting(first->err(), "INFO - Another start of the program asked for the window").size(), 1u);
        first->send_line("close-window");
        const auto first_status = first->wait(patience);
        ASSERT_TRUE(first_status.has_value());
        EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0);
    }
}

// Each choice of content gives one notification of a message that comes while the window is
// minimised, titled with the sender's cell id and the operator the directory lists for it, its
// text as plain text (escaped only for a service that reads markup); while the
// window has the focus, none.
TEST_F(DesktopTest, MessageInTheBackgroundGivesOneNotificationWithTheChosenContent) {
    with_cell();
    struct Case {
        const char* content;
        bool markup;
        const char* summary;
        const char* body;
    };
    const std::string text = "Invoice <b>7</b> & more";
    const Case cases[] = {
        {"sender_and_text", false, "peer-cell \u00b7 Peer & Co", "Invoice <b>7</b> & more"},
        {"sender_and_text", true, "peer-cell \u00b7 Peer & Co", "Invoice &lt;b&gt;7&lt;/b&gt; &amp; more"},
        {"sender_only", false, "peer-cell \u00b7 Peer & Co", ""},
        {"nothing", true, "New message", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.content) + (c.markup ? " (markup)" : ""));
        PrivateBus bus;
        RecordingNotificationService service(bus.address(), c.markup ? std::vector<std::string>{"body", "actions", "body-markup"}
                                                                     : std::vector<std::string>{"body", "actions"});
        choose_notification_content(c.content);
        auto app = start();
        ASSERT_EQ(first_page(*app), "tx") << app->err();
        // The transaction page asks for the directory once it shows, as the real one does.
        app->send_line("page bridge.console_list_cells().then(() => bridge.report('listed', true))");
        ASSERT_TRUE(veltrane::testing::eventually([&] { return app->out().find("REPORT listed") != std::string::npos; }))
            << app->err();

        ASSERT_TRUE(in_front(*app)) << app->err();
        push_message("peer-cell", text, 1);
        ASSERT_TRUE(logged(*app, "INFO - A cell message while the window has the focus: no notification")) << app->err();

        ASSERT_TRUE(minimized(*app)) << app->err();
        push_message("peer-cell", text, 2);
        ASSERT_TRUE(service.wait_received(1, patience)) << app->err();
        ASSERT_TRUE(logged(*app, "INFO - Notification ")) << app->err();
        const auto received = service.received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].app_name, "brisklore");
        EXPECT_EQ(received[0].summary, c.summary);
        EXPECT_EQ(received[0].body, c.body);
        EXPECT_EQ(received[0].actions.at(0), "default");
        EXPECT_EQ(app->err().find("Invoice"), std::string::npos) << "the text reached the log";

        // Activating it brings the window back.
        service.invoke_action(received[0].id);
        EXPECT_TRUE(in_front(*app)) << app->err();
        app->send_line("close-window");
        ASSERT_TRUE(app->wait(patience).has_value());
    }
}

// A sealed message can name any cell as its sender: the notification and the transaction page
// (the real one) name the sender the network authenticated, with the claim beside it when the
// message names another (and a WARNING), and a sender the network did not name as not verified.
TEST_F(DesktopTest, TheSenderShownIsTheOneTheNetworkAuthenticated) {
    with_cell();
    PrivateBus bus;
    RecordingNotificationService service(bus.address());
    auto app = start(true, source_dir() / "templates");
    // The transaction page is there once it has its messages list.
    ASSERT_TRUE(veltrane::testing::eventually([&] {
        app->send_line("page if (document.getElementById('messages-list')) bridge.report('ready', true)");
        std::this_thread::sleep_for(100ms);
        return app->out().find("REPORT ready") != std::string::npos;
    })) << app->err();
    ASSERT_TRUE(minimized(*app)) << app->err();

    struct Case {
        const char* label;
        const char* claimed;
        Json sender;
        const char* summary;
        const char* note;
    };
    const Case cases[] = {
        {"the payload names another cell", "bank-cell", "peer-cell", "peer-cell \u00b7 Peer & Co (claims to be from bank-cell)",
         "claims to be from bank-cell"},
        {"the network names no sender", "peer-cell", nullptr, "peer-cell (not verified)", "not verified"},
        {"the network names a sender that is no cell id", "peer-cell", "peer cell\n", "peer-cell (not verified)", "not verified"},
        {"both name the same cell", "peer-cell", "peer-cell", "peer-cell \u00b7 Peer & Co", ""},
    };
    Json expected_page = Json::array();
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        push_message(c.claimed, "secret text", ++id, c.sender);
        ASSERT_TRUE(service.wait_received(static_cast<std::size_t>(id), patience)) << app->err();
        EXPECT_EQ(service.received().back().summary, c.summary);
        expected_page.insert(expected_page.begin(), Json{{"route", "peer-cell \u2192 own-cell"}, {"note", c.note}});
    }

    // The page lists them newest first, each with its mark.
    const std::string ask = "page bridge.report('messages', [...document.querySelectorAll('#messages-list li')].map((li) => ({"
                            "route: li.querySelector('.message-route').textContent, "
                            "note: li.querySelector('.message-sender-note').hidden ? '' : "
                            "li.querySelector('.message-sender-note').textContent})))";
    Json shown;
    veltrane::testing::eventually([&] {
        app->send_line(ask);
        std::this_thread::sleep_for(100ms);
        for (const auto& r : reports_in(app->out())) {
            if (r.name == "messages") shown = r.value;
        }
        return shown == expected_page;
    });
    EXPECT_EQ(shown, expected_page) << app->err();

    EXPECT_EQ(records_starting(app->err(), "WARNING - Cell message from"),
              std::vector<std::string>{"WARNING - Cell message from peer-cell claims to be from bank-cell"});
    EXPECT_EQ(records_starting(app->err(), "WARNING - Ignored the sender the network named"),
              std::vector<std::string>{"WARNING - Ignored the sender the network named: not a cell id: peer cell\\x0a"});
    EXPECT_EQ(app->err().find("secret text"), std::string::npos) << "the text reached the log";
    app->send_line("close-window");
    ASSERT_TRUE(app->wait(patience).has_value());
}

// Without a notification service the program goes on: one WARNING however many messages come.
TEST_F(DesktopTest, WithoutANotificationServiceOneWarningAndTheProgramGoesOn) {
    with_cell();
    PrivateBus bus;
    auto app = start();
    ASSERT_EQ(first_page(*app), "tx") << app->err();
    ASSERT_TRUE(minimized(*app)) << app->err();
    for (int id = 1; id <= 3; ++id) {
        push_message("peer-cell", "hello", id);
        ASSERT_TRUE(logged(*app, "INFO - Received cell message from peer-cell", static_cast<std::size_t>(id))) << app->err();
    }
    ASSERT_TRUE(logged(*app, "WARNING - No desktop notification service")) << app->err();
    // The window still answers, and the messages reached the pages' store.
    EXPECT_TRUE(state_becomes(*app, [](const Json& s) { return s["minimized"] == true; }));
    const auto warnings = records_starting(app->err(), "WARNING");
    ASSERT_EQ(warnings.size(), 1u) << app->err();
    EXPECT_TRUE(warnings[0].starts_with("WARNING - No desktop notification service (")) << warnings[0];
    app->send_line("close-window");
    const auto status = app->wait(patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace brisklore
