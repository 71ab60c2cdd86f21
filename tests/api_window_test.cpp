// The bridge operations of the window: dragging, full screen, the splash transition and its
// geometry, navigation to the transaction and settings pages with the local HTTPS server, and
// the clipboard with and without a clipboard program.

#include "app/bridge/api.hpp"

#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/clipboard.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/clipboard.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/page_reports.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_pages.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/cell/cell.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace brisklore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer_value;
using testing::call_bridge;
using testing::clipboard_contents;
using testing::eventually;
using testing::PageReports;
using veltrane::testing::LogCapture;
using veltrane::testing::Reply;
using veltrane::testing::TempDir;
using veltrane::testing::TestServer;
using veltrane::testing::write_credential_files;
using veltrane::testing::write_file;

// The bridge of a context: its operations through a dispatcher, called as the page calls them.
struct Bridge {
    explicit Bridge(AppContext& context, std::string target = {})
        : api(context, std::move(target)), dispatcher(context, api.operations()) {}
    ~Bridge() {
        dispatcher.close();
        dispatcher.wait_for_calls(std::chrono::seconds(30));
    }

    // One call's answer envelope.
    template <class... Args>
    Json call(std::string name, Args&&... args) {
        return call_bridge(dispatcher, std::move(name), Json::array({Json(std::forward<Args>(args))...}));
    }

    Api api;
    BridgeDispatcher dispatcher;
};

const Json copied = Json{{"success", true}};

// The threads of this process.
long thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::stol(line.substr(8));
    }
    return -1;
}

// The children of this process that have ended and are not reaped yet.
int zombie_children() {
    int zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (name) state ppid ...: the name may hold spaces, so read after its last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (state == 'Z' && parent == ::getpid()) ++zombies;
    }
    return zombies;
}

class ApiWindowTest : public ::testing::Test {
protected:
    AppContext context;

    void SetUp() override {
        veltrane::testing::TestCa::trusted();
        write_test_pages(templates.path(), testing::TestPages::reporting);
        context.set_renderer(std::make_shared<const PageRenderer>(templates.path()));
        Timeouts fast;
        fast.splash_delay = 20ms;
        context.set_timeouts(fast);
        // Running before the logs are captured: the loop's start is no line of the operations.
        context.loop().start(fast.start_wait);
    }
    void TearDown() override { context.stop_loop(); }

    void use_cell(const std::string& env) {
        write_credential_files(credentials.path(), {{".env", env}, {"private_key.pem", veltrane::testing::own_keys().private_pem}});
        veltrane::ClientConfig config;
        config.network = server.host();
        config.credentials_path = credentials.path();
        context.replace_cell(std::make_shared<veltrane::Cell>(config));
    }

    // The bridge on a real window showing `first`; `drive` runs once the page has reported.
    void with_window(const std::string& first, const std::function<void(Bridge&, Window&)>& drive) {
        if (!testing::have_display()) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
        Bridge bridge(context, context.renderer().render("tx.html"));
        WindowOptions options;
        options.title = "api window test";
        options.html = context.renderer().render(first);
        options.width = 400;
        options.height = 300;
        testing::use_dispatcher(options, bridge.dispatcher, {{"report", reports.operation()}});
        std::shared_ptr<Window> window = make_webview_window(std::move(options));
        context.set_window(window);
        testing::run_window_with(*window, [&](Window& w) {
            reports.wait("page");
            drive(bridge, w);
        });
        context.set_window(nullptr);
    }

    std::string last_page() { return reports.values("page").back()["name"]; }

    // The only clipboard program the copies find: a stand-in xclip that reads back the file
    // "held" of its folder and copies as `copy_cases` (shell case branches) say; secrets stay
    // for an hour unless cleared.
    void use_holding_xclip(const std::string& copy_cases) {
        write_file(xclip_folder / "xclip", "#!/bin/sh\nheld=\"$(dirname \"$0\")/held\"\n"
                                           "case \"$*\" in\n"
                                           "  *-o*) cat \"$held\" 2>/dev/null ;;\n" + copy_cases + "esac\n");
        fs::permissions(xclip_folder / "xclip", fs::perms::owner_all);
        context.set_clipboard_path(xclip_folder.path().string());
        Timeouts timeouts = context.timeouts();
        timeouts.secret_clipboard_lifetime = std::chrono::hours(1);
        context.set_timeouts(timeouts);
    }

    TempDir templates;
    TempDir xclip_folder;
    TempDir credentials;
    TestServer server;
    PageReports reports;
};

TEST_F(ApiWindowTest, DragMovesByWholeDeltasCutTowardZero) {
    with_window("home.html", [&](Bridge& bridge, Window& window) {
        window.move(100, 100);
        ASSERT_TRUE(eventually([&] { return window.position() == Point{100, 100}; }, 10s));
        LogCapture logs("brisklore");
        EXPECT_EQ(bridge.call("drag_window", 3.7, -2.2), ok_answer(nullptr));
        ASSERT_TRUE(eventually([&] { return window.position() == Point{103, 98}; }, 10s)) << window.position().x;
        for (const auto& [dx, dy] : std::vector<std::pair<Json, Json>>{{"a", 5}, {nullptr, 5}, {1e300, 5}, {-0.9, 0.9}}) {
            EXPECT_EQ(bridge.call("drag_window", dx, dy), ok_answer(nullptr)) << dx;
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(window.position(), (Point{103, 98}));
        EXPECT_TRUE(logs.records().empty());
    });
}

TEST_F(ApiWindowTest, MaximizeTwiceReturnsToTheSizeBefore) {
    with_window("home.html", [&](Bridge& bridge, Window& window) {
        const Size before = window.size();
        LogCapture logs("brisklore");
        bridge.call("maximize_window");
        ASSERT_TRUE(eventually([&] { return window.state().fullscreen; }, 10s));
        bridge.call("maximize_window");
        ASSERT_TRUE(eventually([&] { return !window.state().fullscreen && window.size() == before; }, 10s));
        EXPECT_EQ(logs.records(), std::vector<std::string>(2, "INFO - Window fullscreen toggled"));
    });
}

TEST_F(ApiWindowTest, SplashTransitionCentresTheTargetPageOnTheFirstScreen) {
    with_window("splash.html", [&](Bridge& bridge, Window& window) {
        LogCapture logs("brisklore");
        EXPECT_EQ(bridge.call("splash_loaded"), ok_answer(nullptr));
        reports.wait("page", 2);
        EXPECT_EQ(last_page(), "tx");
        const Size screen = window.screens().at(0);
        ASSERT_TRUE(eventually([&] { return window.size() == Size{1250, 750}; }, 10s));
        const Point centred{(screen.width - 1250) / 2, (screen.height - 750) / 2};
        EXPECT_TRUE(eventually([&] { return window.position() == centred; }, 10s));
        EXPECT_EQ(logs.records(), (std::vector<std::string>{"INFO - Splash screen loaded, scheduling transition",
                                                            "INFO - Transitioning from splash to main content"}));
    });
}

// The call is answered at once; the transition follows after the splash delay, on the loop.
TEST_F(ApiWindowTest, TransitionPositionRoundsTowardMinusInfinity) {
    struct Case {
        Size screen;
        const char* move;
    };
    for (const auto& c : {Case{{1249, 749}, "move -1 -1"}, Case{{1248, 751}, "move -1 0"}, Case{{1920, 1080}, "move 335 165"},
                          Case{{1000, 500}, "move -125 -125"}, Case{{1251, 753}, "move 0 1"}}) {
        auto window = std::make_shared<testing::FakeWindow>(std::vector<Size>{c.screen, {3000, 3000}});
        context.set_window(window);
        Bridge bridge(context, "<html><head></head></html>");
        EXPECT_EQ(bridge.call("splash_loaded"), ok_answer(nullptr));
        EXPECT_EQ(bridge.call("splash_loaded"), ok_answer(nullptr));  // a second call runs a second transition
        ASSERT_TRUE(eventually([&] { return window->calls().size() == 6; }, 10s));
        EXPECT_EQ(window->calls(), (std::vector<std::string>{"resize 1250 750", c.move, "load", "resize 1250 750", c.move, "load"}));
        for (const std::string& page : window->pages()) EXPECT_FALSE(page.empty());
    }
    // Without a target page nothing happens.
    auto window = std::make_shared<testing::FakeWindow>(std::vector<Size>{{1920, 1080}});
    context.set_window(window);
    Bridge bridge(context);
    bridge.call("splash_loaded");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(window->calls().empty());
}

// The transaction page comes without waiting for the network: the page asks for the lists,
// and a business cell's status, itself once shown.
TEST_F(ApiWindowTest, MoveToTxShowsThePageWithoutAskingTheNetwork) {
    use_cell("HOST=own-cell\nTYPE=community\nOPERATOR=Stored\n");
    with_window("home.html", [&](Bridge& bridge, Window&) {
        EXPECT_EQ(bridge.call("move_to_tx"), ok_answer(nullptr));
        reports.wait("page", 2);
        EXPECT_EQ(last_page(), "tx");
        const Json data = reports.values("page").back()["data"];
        EXPECT_EQ(veltrane::to_json_text(data),
                  R"({"host": "own-cell", "operator": "community", "cell_type": "community", )"
                  R"("cells": null, "dns_status": null, "legal_status": null, "pending": ["cells"]})");

        use_cell("HOST=own-cell\nTYPE=business\nOPERATOR=Own Ltd\n");
        EXPECT_EQ(bridge.call("move_to_tx"), ok_answer(nullptr));
        reports.wait("page", 3);
        EXPECT_EQ(reports.values("page").back()["data"]["pending"], Json::array({"cells", "status"}));
        EXPECT_TRUE(server.requests().empty());
    });
}

TEST_F(ApiWindowTest, MoveToSettingsShowsThePageWhatEverCannotBeHad) {
    use_cell("HOST=own-cell\nTYPE=business\nOPERATOR=Own Ltd\nMNEMONIC=\"word word\"\n");
    server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}));
    server.route("/api/check_legal_status", Reply::json(Json{{"status", true}}));
    const Json own{{"cell_id", "own-cell"}, {"operator", "Own Ltd"}, {"extra", {1, 2}},
                   {"public_key", "-----BEGIN PUBLIC KEY-----\nown-key\n-----END PUBLIC KEY-----\n"}};
    server.route("/api/list_cells", std::vector<Reply>{
        Reply::json(Json{{"Cells", Json::array({Json{{"cell_id", "other"}}, own})}}),
        Reply::json(Json::array({1})),  // a reply that makes the fetch fail
    });
    with_window("home.html", [&](Bridge& bridge, Window&) {
        EXPECT_EQ(bridge.call("move_to_settings"), ok_answer(nullptr));
        reports.wait("page", 2);
        Json data = reports.values("page").back()["data"];
        EXPECT_EQ(last_page(), "settings");
        EXPECT_EQ(data["operator"], "Own Ltd");
        // The phrase is not in the page's data; the page asks for it when it is to be shown.
        EXPECT_FALSE(data.contains("mnemonic"));
        EXPECT_EQ(data["has_mnemonic"], true);
        EXPECT_EQ(data["dns_status"], "True");
        EXPECT_EQ(data["legal_status"], "False");  // the JSON value true is no success
        EXPECT_EQ(data["cell_info"], own);
        // The TXT value of the record's key: its PEM's SHA-256, unpadded base64url.
        EXPECT_EQ(data["dns_challenge"], "MbWn1oV9kgRaZIJTpB6hO_OJD39IheJG0a1EQsaH_BQ");

        EXPECT_EQ(bridge.call("move_to_settings"), ok_answer(nullptr));
        reports.wait("page", 3);
        EXPECT_EQ(reports.values("page").back()["data"]["cell_info"], Json::object());
        EXPECT_EQ(reports.values("page").back()["data"]["dns_challenge"], nullptr);
    });
}

TEST_F(ApiWindowTest, MoveToSettingsOfACommunityCellHasNullStatuses) {
    use_cell("HOST=own-cell\nTYPE=community\n");
    with_window("home.html", [&](Bridge& bridge, Window&) {
        bridge.call("move_to_settings");
        reports.wait("page", 2);
        const Json data = reports.values("page").back()["data"];
        EXPECT_EQ(data["dns_status"], nullptr);
        EXPECT_EQ(data["legal_status"], nullptr);
        EXPECT_EQ(data["operator"], "community");
        EXPECT_TRUE(server.requests("/api/check_dns_status").empty());
    });
}

TEST_F(ApiWindowTest, CopyToClipboardWithXclip) {
    if (!testing::have_display()) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
    if (::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed";
    Bridge bridge(context);
    const std::string text = "copied 'text' \"with\" \\ $(no shell) ; \xc3\xbc\n\xe2\x80\xa8 end";
    LogCapture logs("brisklore");
    EXPECT_EQ(bridge.call("copy_to_clipboard", text), ok_answer(copied));
    EXPECT_EQ(clipboard_contents(), text);
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_TRUE(logs.records()[0].starts_with("WARNING - "));
    EXPECT_EQ(logs.records()[1], "INFO - Text copied to clipboard using system command");
}

// A copied phrase leaves the clipboard after its time and at the final clean-up, but only
// while the clipboard still holds it: what the user copied since stays.
TEST_F(ApiWindowTest, ACopiedPhraseIsTakenOffTheClipboard) {
    if (!testing::have_display()) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
    if (::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed";
    const std::string phrase = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
    Bridge bridge(context);
    const auto secret_lifetime = [&](std::chrono::milliseconds lifetime) {
        Timeouts timeouts = context.timeouts();
        timeouts.secret_clipboard_lifetime = lifetime;
        context.set_timeouts(timeouts);
    };
    const auto clear_secret = [&] { return context.secret_clipboard()->clear(); };  // as the final clean-up does

    // Read back while its time cannot run out: a short lifetime may pass before a loaded
    // machine has started the program that reads the clipboard.
    secret_lifetime(std::chrono::hours(1));
    EXPECT_EQ(bridge.call("copy_to_clipboard", phrase, true), ok_answer(copied));
    EXPECT_EQ(clipboard_contents(), phrase);
    EXPECT_TRUE(clear_secret());
    EXPECT_EQ(clipboard_contents(), "");

    // Over a text of the user's, so that an empty clipboard shows the phrase came and went.
    EXPECT_EQ(bridge.call("copy_to_clipboard", "the user's text"), ok_answer(copied));
    secret_lifetime(200ms);
    EXPECT_EQ(bridge.call("copy_to_clipboard", phrase, true), ok_answer(copied));
    EXPECT_TRUE(testing::eventually([] { return clipboard_contents().empty(); }, 20s)) << clipboard_contents();

    secret_lifetime(std::chrono::hours(1));

    EXPECT_EQ(bridge.call("copy_to_clipboard", phrase, true), ok_answer(copied));
    EXPECT_EQ(bridge.call("copy_to_clipboard", "something else"), ok_answer(copied));
    EXPECT_FALSE(clear_secret());
    EXPECT_EQ(clipboard_contents(), "something else");

    // A plain copy is left alone.
    EXPECT_FALSE(clear_secret());
    EXPECT_EQ(clipboard_contents(), "something else");
}

// xclip leaves the selection to a child that takes it over only once it runs: a copy is done
// when the clipboard holds its text, so that a read straight after it (the clean-up's) sees it.
TEST_F(ApiWindowTest, ACopyIsDoneOnceTheClipboardHoldsTheText) {
    if (!testing::have_display()) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
    const fs::path real = "/usr/bin/xclip";
    if (!fs::exists(real)) GTEST_SKIP() << "xclip is not installed";
    // A stand-in xclip whose copy takes the selection a while after the program has returned.
    TempDir bin;
    write_file(bin / "xclip", "#!/bin/sh\n"
                              "case \"$*\" in *-o*) exec " + real.string() + " \"$@\";; esac\n"
                              "cat > \"$(dirname \"$0\")/pending\"\n"
                              "(sleep 0.3; " + real.string() + " \"$@\" < \"$(dirname \"$0\")/pending\") "
                              "</dev/null >/dev/null 2>&1 &\n");
    fs::permissions(bin / "xclip", fs::perms::owner_all);
    context.set_clipboard_path(bin.path().string());
    Bridge bridge(context);
    for (const std::string text : {"first", "second"}) {
        EXPECT_EQ(bridge.call("copy_to_clipboard", text), ok_answer(copied));
        EXPECT_EQ(clipboard_contents(), text);
    }
}

// The same for a secret and its clearing: a clearing made before the copy's own process had
// taken the selection would find the clipboard not ours and leave the secret to appear on it.
TEST_F(ApiWindowTest, ASecretIsClearedEvenWhenItsCopyTakesTheSelectionLate) {
    use_holding_xclip("  *) text=\"$(cat)\"; (sleep 0.3; printf %s \"$text\" > \"$held.new\"; mv \"$held.new\" \"$held\") & ;;\n");
    Bridge bridge(context);

    EXPECT_EQ(bridge.call("copy_to_clipboard", "a secret phrase", true), ok_answer(copied));
    EXPECT_EQ(veltrane::testing::read_file(xclip_folder / "held"), "a secret phrase");
    EXPECT_TRUE(context.secret_clipboard()->clear());
    EXPECT_EQ(veltrane::testing::read_file(xclip_folder / "held"), "");
}

// A secret's copy leaves no thread behind to wait for its clipboard program, and the program,
// once another copy has taken the selection, is reaped: no copy leaves a thread or a zombie.
TEST_F(ApiWindowTest, ASecretsCopyLeavesNoWaitingThreadNorZombie) {
    // Holds the selection in the foreground, as xclip -quiet does, until the next copy comes.
    use_holding_xclip("  *-quiet*) cat > \"$held.new\"; mv \"$held.new\" \"$held\"; echo $$ > \"$held.pid\";\n"
                      "            while [ \"$(cat \"$held.pid\")\" = $$ ]; do sleep 0.05; done ;;\n"
                      "  *) cat > \"$held.new\"; mv \"$held.new\" \"$held\"; echo 0 > \"$held.pid\" ;;\n");
    Bridge bridge(context);
    ASSERT_EQ(bridge.call("copy_to_clipboard", "warm-up", false), ok_answer(copied));  // the loop and the pool
    const long threads = thread_count();
    const int zombies = zombie_children();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bridge.call("copy_to_clipboard", "secret " + std::to_string(i), true), ok_answer(copied));
    }
    EXPECT_EQ(thread_count(), threads);
    // The next copy ends the program that held the last secret, and a clearing reaps it.
    EXPECT_EQ(bridge.call("copy_to_clipboard", "plain", false), ok_answer(copied));
    EXPECT_TRUE(eventually([&] {
        context.secret_clipboard()->clear();
        return zombie_children() <= zombies;
    }, 10s)) << zombie_children();
}

// The secret last copied belongs to its run's context: another context does not take it off a
// clipboard that still holds it.
TEST(SecretClipboardTest, ASecretIsForgottenWithItsContext) {
    TempDir bin;
    write_file(bin / "xclip", "#!/bin/sh\nheld=\"$(dirname \"$0\")/held\"\n"
                              "case \"$*\" in\n"
                              "  *-o*) cat \"$held\" 2>/dev/null ;;\n"
                              "  *) cat > \"$held.new\"; mv \"$held.new\" \"$held\" ;;\n"
                              "esac\n");
    fs::permissions(bin / "xclip", fs::perms::owner_all);
    {
        AppContext first;
        first.secret_clipboard()->copy("a secret phrase", bin.path().string());
    }
    AppContext second;
    EXPECT_FALSE(second.secret_clipboard()->clear());
    EXPECT_EQ(veltrane::testing::read_file(bin / "held"), "a secret phrase");
}

// No program: the copy fails with the page's own answer beside the failure; a text that is no
// text is the page's mistake.
TEST_F(ApiWindowTest, CopyToClipboardWithoutAnyProgram) {
    TempDir empty;
    context.set_clipboard_path(empty.path().string());
    Bridge bridge(context);
    LogCapture logs("brisklore");
    const std::string missing = "No clipboard program found: install xclip or xsel";
    EXPECT_EQ(bridge.call("copy_to_clipboard", "text"),
              failure_answer(answer_kind::failed, missing, Json{{"success", false}, {"error", missing}}));
    EXPECT_EQ(logs.records().back(), "ERROR - Error copying to clipboard: " + missing);
    const Json not_text = bridge.call("copy_to_clipboard", 42);
    EXPECT_EQ(not_text["error"]["kind"], "invalid");
    EXPECT_EQ(not_text["value"]["success"], false);
}

TEST_F(ApiWindowTest, CopyToClipboardFallsBackToXselAndIgnoresItsStatus) {
    // A stand-in xsel that fails after reading: the status is not examined.
    TempDir bin;
    write_file(bin / "xsel", "#!/bin/sh\ncat > \"$(dirname \"$0\")/got\"\nexit 3\n");
    fs::permissions(bin / "xsel", fs::perms::owner_all);
    context.set_clipboard_path(bin.path().string());
    Bridge bridge(context);
    EXPECT_EQ(bridge.call("copy_to_clipboard", "via xsel"), ok_answer(copied));
    EXPECT_EQ(veltrane::testing::read_file(bin / "got"), "via xsel");
}

}  // namespace
}  // namespace brisklore
