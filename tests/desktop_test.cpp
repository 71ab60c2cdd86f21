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
    std::unique_ptr<AppProcess> start(bool bus = true) {
        outputs.push_back(std::make_unique<TempDir>());
        std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
                                               {"XDG_RUNTIME_DIR", runtime.path().string()},
                                               {"TMPDIR", temp.path().string()},
                                               {"BRISKLORE_TEST_DESKTOP", "1"},
                                               {"ASAN_OPTIONS", "detect_leaks=0"}};
        if (!bus) env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        return std::make_unique<AppProcess>((binary_dir() / "tests/app_under_test").string(),
                                            std::vector<std::string>{server.host(), templates.path().string()}, env,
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

    void push_message(const std::string& from, const std::string& text, int id) {
        const Json message{{"cell_message", {{"from_cell_id", from}, {"to_cell_id", "own-cell"}, {"message", text}, {"id", id}}}};
        ASSERT_TRUE(veltrane::testing::eventually(
            [&] { return server.wss().send("/sync/own-cell", veltrane::testing::pushed_operation(message)) == 1; }));
    }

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
