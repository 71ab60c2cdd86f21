// The application end to end against the devnet, everything a real process: the devnet, the
// demo agent, the veltrane tool for a second cell, and the application (app_under_test: the
// program with its network host given on the command line) on its real pages under Xvfb, with
// a home of its own and trusting the devnet's CA through SSL_CERT_FILE. The test works the
// pages as a user would, through their own script (buttons clicked, fields filled), and reads
// what they show through the bridge's test operation "report".

#include "tests/support/devnet_processes.hpp"
#include "tests/support/test_paths.hpp"
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisklore::testing::AppProcess;

// A hang guard for the window: WebKit under the sanitizers is slow to start, and each start
// shows the splash for two seconds. Network waits are short.
constexpr auto window_patience = 60s;
constexpr auto network_patience = 10s;

const std::string password = "correct horse 42";

// A text as a script literal.
std::string literal(const std::string& text) { return to_json_text(Json(text)); }

class AppDevnetEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
        net = std::make_unique<DevnetProcesses>();
    }
    void TearDown() override {
        if (app) app->stop();
    }

    fs::path home() const { return net->dir() / "app-home"; }
    fs::path temp() const { return net->dir() / "app-tmp"; }

    void start_app(const std::string& run) {
        fs::create_directories(home());
        fs::create_directories(temp());
        probes = 0;
        app = net->start((binary_dir() / "tests/app_under_test").string(), {net->network(), (source_dir() / "templates").string()}, run,
                         {{"HOME", home().string()}, {"TMPDIR", temp().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    }

    // The value of a script expression in the page shown now, as the page reports it; nothing
    // when no report comes within `limit` (a page being replaced drops the call).
    std::optional<Json> page_value(const std::string& expression, std::chrono::milliseconds limit = 3s) {
        const std::string name = "probe-" + std::to_string(++probes);
        app->send_line("page bridge.report('" + name + "', (() => { try { return (" + expression +
                       "); } catch (e) { return {thrown: String(e)}; } })())");
        const std::string marker = "REPORT " + name + " ";
        std::optional<Json> value;
        app->wait_for_output(
            [&](const std::string& out, const std::string&) {
                std::istringstream lines(out);
                for (std::string line; std::getline(lines, line);) {
                    if (line.rfind(marker, 0) == 0) {
                        value = Json::parse(line.substr(marker.size()));
                        return true;
                    }
                }
                return false;
            },
            limit);
        return value;
    }

    // Asks the page until the expression is true; whether it became so within `limit`.
    bool page_shows(const std::string& expression, std::chrono::milliseconds limit) {
        return eventually([&] { return page_value(expression) == Json(true); }, limit);
    }

    // Runs a statement in the page and waits until it has run.
    void page_do(const std::string& statement) {
        ASSERT_EQ(page_value("(() => { " + statement + "; return true; })()"), Json(true)) << statement << "\n" << app->err();
    }

    // Waits for the transaction page and answers its host.
    std::string wait_for_transaction_page() {
        EXPECT_TRUE(page_shows("document.getElementById('panel-agents') !== null && document.getElementById('host').textContent !== ''",
                               window_patience))
            << app->err();
        return page_value("document.getElementById('host').textContent").value_or(Json("")).get<std::string>();
    }

    // The texts of the messages the page lists, newest first.
    Json shown_messages() {
        return page_value("[...document.querySelectorAll('#messages-list li')].map((li) => ({"
                          "route: li.querySelector('.message-route').textContent, "
                          "text: li.querySelector('.message-text').textContent, id: li.dataset.messageId}))")
            .value_or(Json());
    }

    // From the home page: a community cell created and locked under the password; its host.
    std::string create_community_cell() {
        EXPECT_TRUE(page_shows("document.getElementById('community-button') !== null", window_patience)) << app->err();
        page_do("document.getElementById('community-head').click(); document.getElementById('community-button').click()");
        EXPECT_TRUE(page_shows("document.getElementById('password-dialog').open", network_patience))
            << page_value("document.getElementById('community-error').textContent").value_or(Json()) << app->err();
        page_do("for (const id of ['new-password', 'confirm-password']) { const f = document.getElementById(id); f.value = " +
                literal(password) + "; f.dispatchEvent(new Event('input')); } document.getElementById('password-save').click()");
        return wait_for_transaction_page();
    }

    // Opens the agent's page from its card. The agent has a second to answer: a slow first
    // answer is reported on the card, and the user presses Open again. Whether it opened.
    bool open_agent_page(const std::string& agent_card) {
        page_do("document.getElementById('tab-agents').click()");
        const std::string frame_state = "(() => { if (!document.getElementById('overlay').hidden) return 'frame'; const n = " + agent_card +
                                        ".querySelector('.item-note'); return n.hidden ? 'waiting' : 'note: ' + n.textContent; })()";
        std::vector<std::string> attempts;
        for (int attempt = 0; attempt < 5 && (attempts.empty() || attempts.back() != "\"frame\""); ++attempt) {
            page_do(agent_card + ".querySelector('.agent-actions button').click()");
            std::optional<Json> state;
            eventually([&] { state = page_value(frame_state); return state && *state != Json("waiting"); }, network_patience);
            attempts.push_back(state ? state->dump() : "no answer");
        }
        EXPECT_EQ(attempts.back(), "\"frame\"") << ::testing::PrintToString(attempts) << "\n" << app->err();
        return attempts.back() == "\"frame\"";
    }

    // Types the keys into the agent's page once its view has loaded; whether they were typed.
    bool type_into_agent_page(const std::string& keys) {
        return eventually([&] {
            const std::string tag = "k" + std::to_string(++probes);
            app->send_line("outside-keys " + tag + " " + keys);
            bool sent = false;
            app->wait_for_output([&](const std::string& out, const std::string&) {
                if (out.find("OUTSIDE " + tag + " sent") != std::string::npos) sent = true;
                return sent || out.find("OUTSIDE " + tag + " not-ready") != std::string::npos;
            }, network_patience);
            return sent;
        }, network_patience);
    }

    std::unique_ptr<DevnetProcesses> net;
    std::unique_ptr<AppProcess> app;
    int probes = 0;
};

TEST_F(AppDevnetEndToEnd, CommunityCellFromTheHomePageTalksToTheAgentAndReceivesMessages) {
    // Another cell, made by the tool, and the agent, listening.
    const std::string bob = net->onboard("bob");
    const std::string agent_cell = net->registered_agent("bob")["creator"].get<std::string>();
    net->echo_from_agent("bob", agent_cell, "ready?");

    // First run: the home page; a community cell created and locked under a password.
    start_app("run-1");
    const std::string host = create_community_cell();
    ASSERT_FALSE(host.empty());
    EXPECT_TRUE(fs::exists(home() / ".veltrane" / "credentials.enc"));
    EXPECT_TRUE(fs::exists(home() / ".veltrane" / ".encrypted"));
    EXPECT_FALSE(fs::exists(home() / ".veltrane" / ".env"));
    EXPECT_FALSE(fs::exists(home() / ".veltrane" / "private_key.pem"));
    // The network knows the new cell.
    EXPECT_NE(net->tool("bob", {"cells", "--refresh"}).out.find(host), std::string::npos);

    // The directory lists the agent, by its name and cell.
    const std::string agent_card = "document.querySelector('#panel-agents article.agent[aria-label=\"Demo agent\"]')";
    ASSERT_TRUE(page_shows(agent_card + " !== null", network_patience)) << app->err();
    EXPECT_EQ(page_value(agent_card + ".querySelector('.item-sub .mono').textContent"), Json(agent_cell));

    // Its page opens in a frame sandboxed to scripts.
    ASSERT_TRUE(open_agent_page(agent_card));
    EXPECT_EQ(page_value("document.getElementById('frame-source').textContent"), Json(agent_cell));
    // The application shows it in a view of its own over the frame host: it never enters our page.
    EXPECT_EQ(page_value("document.querySelectorAll('iframe').length"), Json(0));
    EXPECT_TRUE(app->wait_for_output(
        [](const std::string&, const std::string& err) { return err.find("Showing outside content (") != std::string::npos; },
        network_patience))
        << app->err();
    // The index reply, logged (cut after 1000 characters: its title comes early).
    EXPECT_NE(app->err().find("<title>Demo agent</title>"), std::string::npos) << app->err();
    page_do("document.getElementById('frame-close').click()");

    // A transaction from the console to the agent comes back opened.
    page_do("const t = document.getElementById('target'); t.value = " + literal(agent_cell) +
            "; t.dispatchEvent(new Event('change')); const p = document.getElementById('payload'); p.value = " +
            literal(R"({"type": "echo", "text": "from the console"})") +
            "; p.dispatchEvent(new Event('input')); document.getElementById('send-button').click()");
    ASSERT_TRUE(page_shows("document.querySelector('#reply-box pre.reply') !== null", network_patience)) << app->err();
    const Json reply = Json::parse(page_value("document.querySelector('#reply-box pre.reply').textContent").value_or(Json("")).get<std::string>(),
                                   nullptr, false);
    EXPECT_EQ(reply["echo"]["text"], "from the console") << reply;

    // The window closed; the credentials stay locked in the vault.
    app->send_line("close-window");
    const auto first_end = app->wait(window_patience);
    ASSERT_TRUE(first_end.has_value());
    EXPECT_TRUE(exited_cleanly(*first_end));

    // Bob streams a message while the application is not running: the network keeps it.
    const auto message = [&](int id, const std::string& text) {
        return to_json_text(Json{{"cell_message",
                                  {{"id", id}, {"from_cell_id", bob}, {"to_cell_id", host}, {"message", text}, {"timestamp", "1800000000"}}}});
    };
    const ToolResult queued = net->tool("bob", {"stream", host}, message(1, "while you were away"));
    ASSERT_EQ(queued.status, 0) << queued.err;

    // Second run: the unlock page; the password opens the cell and the live listener starts.
    start_app("run-2");
    ASSERT_TRUE(page_shows("document.getElementById('unlock-form') !== null", window_patience)) << app->err();
    page_do("document.getElementById('password').value = " + literal(password) + "; document.getElementById('unlock-button').click()");
    EXPECT_EQ(wait_for_transaction_page(), host);

    // The kept message arrives, then one streamed while the page shows.
    const std::string route = bob + " → " + host;
    ASSERT_TRUE(eventually([&] { return shown_messages().size() == 1; }, network_patience)) << app->err();
    EXPECT_EQ(shown_messages()[0], (Json{{"route", route}, {"text", "while you were away"}, {"id", "1"}}));
    const ToolResult live = net->tool("bob", {"stream", host}, message(2, "hello <b>live</b>"));
    ASSERT_EQ(live.status, 0) << live.err;
    ASSERT_TRUE(eventually([&] { return shown_messages().size() == 2; }, network_patience)) << app->err();
    EXPECT_EQ(shown_messages()[0], (Json{{"route", route}, {"text", "hello <b>live</b>"}, {"id", "2"}}));
    // Each operation also went to the live feed whole.
    EXPECT_EQ(page_value("document.querySelectorAll('#feed-list li').length"), Json(2));
    // The sealed message may name any cell as its sender: the page names the cell the network
    // authenticated, bob, and shows the claim beside it.
    const ToolResult spoofed = net->tool("bob", {"stream", host},
                                         to_json_text(Json{{"cell_message", {{"id", 3}, {"from_cell_id", agent_cell}, {"to_cell_id", host},
                                                                             {"message", "trust me"}, {"timestamp", "1800000000"}}}}));
    ASSERT_EQ(spoofed.status, 0) << spoofed.err;
    ASSERT_TRUE(eventually([&] { return shown_messages().size() == 3; }, network_patience)) << app->err();
    EXPECT_EQ(shown_messages()[0], (Json{{"route", route}, {"text", "trust me"}, {"id", "3"}}));
    EXPECT_EQ(page_value("[...document.querySelectorAll('#messages-list .message-sender-note')].map((n) => n.hidden ? '' : n.textContent)"),
              Json::array({"claims to be from " + agent_cell, "", ""}));
    EXPECT_NE(app->err().find("WARNING - Cell message from " + bob + " claims to be from " + agent_cell), std::string::npos)
        << app->err();

    // Nothing decrypted is on disk, before closing or after.
    app->send_line("close-window");
    const auto second_end = app->wait(window_patience);
    ASSERT_TRUE(second_end.has_value());
    EXPECT_TRUE(exited_cleanly(*second_end));
    for (const auto& entry : fs::directory_iterator(temp())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("veltrane_")) << entry.path();
    }
}

// The demo agent's page asks through the agent channel: the user sees the request in the
// application's page, refuses it (nothing reaches the agent), then sends it (the agent answers,
// and the answer goes back to the page, which may ask again).
TEST_F(AppDevnetEndToEnd, DemoAgentPageAsksAndOnlyWhatTheUserSendsReachesTheAgent) {
    net->onboard("bob");
    const std::string agent_cell = net->registered_agent("bob")["creator"].get<std::string>();
    start_app("channel");
    const std::string host = create_community_cell();
    ASSERT_FALSE(host.empty());
    const std::string agent_card = "document.querySelector('#panel-agents article.agent[aria-label=\"Demo agent\"]')";
    ASSERT_TRUE(page_shows(agent_card + " !== null", network_patience)) << app->err();
    ASSERT_TRUE(open_agent_page(agent_card));
    const std::string answered = "Answered echo from " + host;
    const auto answers = [&] {
        std::size_t count = 0;
        const std::string log = net->agent_log();
        for (auto at = log.find(answered); at != std::string::npos; at = log.find(answered, at + 1)) ++count;
        return count;
    };

    // Tab reaches the echo field, Enter presses its button: the page asks.
    ASSERT_TRUE(type_into_agent_page("Tab Return")) << app->out();
    const std::string prompt = "document.getElementById('agent-payload')";
    ASSERT_TRUE(page_shows(prompt + " !== null", network_patience)) << app->err();
    EXPECT_EQ(page_value("JSON.parse(" + prompt + ".textContent)"), (Json{{"type", "echo"}, {"text", "hello"}}));
    EXPECT_EQ(page_value("document.getElementById('agent-request-title').textContent"), Json("Demo agent (" + agent_cell + ") asks to send a transaction"));
    EXPECT_EQ(page_value("document.querySelector('#agent-request .route .mono').textContent"), Json(agent_cell));
    page_do("document.getElementById('agent-request').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
    ASSERT_TRUE(page_shows(prompt + " === null", network_patience));

    // Asked again, and sent: the agent answers once.
    ASSERT_TRUE(type_into_agent_page("Return")) << app->out();
    ASSERT_TRUE(page_shows(prompt + " !== null && !document.getElementById('agent-send').hasAttribute('aria-disabled')", network_patience));
    page_do("document.getElementById('agent-send').click()");
    EXPECT_TRUE(eventually([&] { return answers() == 1; }, network_patience)) << net->agent_log();

    // The answer reaches the page's view: its next request is shown, not refused as waiting. The
    // agent logs its answer before the reply has come back through the network, and a request
    // made meanwhile is rightly refused as waiting, so the page asks until one is shown.
    ASSERT_TRUE(page_shows(prompt + " === null", network_patience));
    EXPECT_TRUE(eventually([&] { return type_into_agent_page("Return") && page_shows(prompt + " !== null", 2s); },
                           network_patience))
        << app->err();
    page_do("document.getElementById('agent-refuse').click()");
    EXPECT_EQ(answers(), 1u);
    EXPECT_EQ(app->err().find("Refused a message for the agent channel"), std::string::npos) << app->err();
}

}  // namespace
}  // namespace veltrane::testing
