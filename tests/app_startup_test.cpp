// Start-up and shutdown of the application as a process: the first page for each state of the
// credentials folder with the local HTTPS server up or down, checked in the real window (the
// pages report themselves), the ways out (the window closed, `close`, SIGTERM, SIGHUP) with
// the loop stopped, and an unlock that leaves no secret on a disk whatever ends the program.
// Also the application's folder and the sweep of decrypted folders left by older versions.

#include "app/startup.hpp"

#include "app/vault/credential_vault.hpp"
#include "app/vault/decrypted_folder.hpp"
#include "tests/support/app_output.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/clipboard.hpp"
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

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <utility>

namespace brisklore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using veltrane::Json;
using veltrane::testing::closed_port;
using veltrane::testing::eventually;
using veltrane::testing::patience;
using veltrane::testing::binary_dir;
using veltrane::testing::Reply;
using veltrane::testing::source_dir;
using veltrane::testing::TempDir;
using veltrane::testing::TestServer;
using veltrane::testing::write_credential_files;
using veltrane::testing::write_file;

using testing::app_records;
using testing::has_record;
using testing::Report;
using testing::reports_in;

class AppStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
        veltrane::testing::TestCa::trusted();  // SSL_CERT_FILE for the child too
        write_test_pages(templates.path(), testing::TestPages::reporting_splash_moves_on);
        server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::array({Json{{"cell_id", "own-cell"},
                                                                                      {"operator", "Own Ltd"},
                                                                                      {"dns", "True"}},
                                                                                 Json{{"cell_id", "other"},
                                                                                      {"operator", "x"}}})}}));
        server.route("/api/check_dns_status", Reply::json(Json{{"status", "True"}}));
        server.route("/api/check_legal_status", Reply::json(Json{{"status", "False"}}));
        server.wss().script("/sync/own-cell", veltrane::testing::WssScript{});
    }

    fs::path credentials() const { return home.path() / ".veltrane"; }

    void write_env(const std::string& env) {
        write_credential_files(credentials(), {{".env", env}, {"private_key.pem", veltrane::testing::own_keys().private_pem}});
    }

    std::unique_ptr<AppProcess> start(const std::string& network, const fs::path& template_dir = {}) {
        return std::make_unique<AppProcess>((binary_dir() / "tests/app_under_test").string(),
                                            std::vector<std::string>{network, template_dir.empty() ? templates.path().string()
                                                                                                   : template_dir.string()},
                                            std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                               {"TMPDIR", temp.path().string()},
                                                                               {"ASAN_OPTIONS", "detect_leaks=0"}},
                                            output.path());
    }

    // The stored credentials encrypted under `password`, as the program's user would have them.
    void encrypt_vault(const std::string& password) {
        const std::string saved = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        ::setenv("HOME", home.path().c_str(), 1);
        CredentialVault().encrypt(password);
        ::setenv("HOME", saved.c_str(), 1);
    }

    // Runs `script` in the page again and again until the page reports `name` (the script does
    // so only once what it looks for is there); the value reported, or nothing within `limit`.
    std::optional<Json> ask_page_until(AppProcess& app, const std::string& name, const std::string& script,
                                       std::chrono::milliseconds limit = patience) {
        std::optional<Json> value;
        eventually(
            [&] {
                app.send_line("page " + script);
                return app.wait_for_output(
                    [&](const std::string& out, const std::string&) {
                        for (const auto& r : reports_in(out)) {
                            if (r.name == name) value = r.value;
                        }
                        return value.has_value();
                    },
                    200ms);
            },
            limit);
        return value;
    }

    // The first page after the splash, once reported.
    Report first_page(AppProcess& app) {
        std::optional<Report> page;
        app.wait_for_output(
            [&](const std::string& out, const std::string&) {
                for (const auto& r : reports_in(out)) {
                    if (r.name == "page" && r.value["name"] != "splash") {
                        page = r;
                        return true;
                    }
                }
                return false;
            },
            patience);
        if (!page) throw std::runtime_error("no page after the splash; log:\n" + app.err());
        return *page;
    }

    TempDir home;
    TempDir temp;
    TempDir templates;
    TempDir output;
    TestServer server;
};

struct FirstPageCase {
    const char* label;
    std::string env;       // empty: no .env
    bool encrypted;
    const char* network;   // "up", "down" (nothing listens) or "silent" (takes connections, never answers)
    const char* page;
    std::vector<std::string> records;  // log records expected, in order (others may come between)
};

// The first page follows from the stored credentials alone: the transaction page asks for the
// network's lists itself once shown, so start-up asks the network for nothing.
TEST_F(AppStartupTest, FirstPageFollowsTheStoredCredentials) {
    const std::vector<FirstPageCase> cases = {
        {"vault encrypted beside a plain .env", "HOST=own-cell\nTYPE=community\n", true, "up", "unlock",
         {"INFO - Encrypted credentials found, showing unlock screen after splash"}},
        {"plain credentials", "HOST=own-cell\nTYPE=business\nOPERATOR=Own Ltd\n", false, "up", "tx",
         {"INFO - Cell type: business", "INFO - Host: own-cell", "INFO - Sync listener thread started",
          "INFO - Splash screen loaded, scheduling transition", "INFO - Transitioning from splash to main content"}},
        {"plain credentials, server down", "HOST=own-cell\nTYPE=community\n", false, "down", "tx",
         {"INFO - Cell type: community", "INFO - Host: own-cell", "INFO - Sync listener thread started"}},
        {"plain credentials, server silent", "HOST=own-cell\nTYPE=community\n", false, "silent", "tx",
         {"INFO - Host: own-cell", "INFO - Sync listener thread started", "INFO - Transitioning from splash to main content"}},
        {".env without HOST", "TYPE=community\n", false, "up", "home", {"INFO - Cell type: community", "INFO - Host: "}},
        {"no .env", "", false, "up", "home", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string network = c.network;
        fs::remove_all(credentials());
        server.clear_requests();
        server.set_silent(network == "silent");
        if (!c.env.empty()) write_env(c.env);
        if (c.encrypted) {
            write_file(credentials() / "credentials.enc", "sealed");
            write_file(credentials() / ".encrypted", "");
        }
        auto app = start(network == "down" ? "127.0.0.1:" + std::to_string(closed_port()) : server.host());
        const Report page = first_page(*app);
        EXPECT_EQ(page.value["name"], c.page);
        const auto records = app_records(app->err());
        auto at = records.begin();
        for (const auto& wanted : c.records) {
            at = std::find(at, records.end(), wanted);
            EXPECT_NE(at, records.end()) << "missing or out of order: " << wanted << "\n" << app->err();
        }
        EXPECT_TRUE(server.requests("/api/list_cells").empty());
        EXPECT_EQ(app->err().find("Failed to fetch cells"), std::string::npos) << app->err();
        if (std::string(c.page) == "tx") {
            const Json data = page.value["data"];
            const bool business = c.env.find("TYPE=business") != std::string::npos;
            EXPECT_EQ(data["host"], "own-cell");
            EXPECT_EQ(data["operator"], business ? "Own Ltd" : "community");
            EXPECT_EQ(data["cells"], nullptr);
            EXPECT_EQ(data["dns_status"], nullptr);
            EXPECT_EQ(data["legal_status"], nullptr);
            EXPECT_EQ(data["pending"], business ? Json::array({"cells", "status"}) : Json::array({"cells"}));
        }
        if (std::string(c.page) == "tx" && network == "up") {
            // The listener was started before the window and is pulling.
            EXPECT_TRUE(server.wss().wait_for("/sync/own-cell", [](const auto& r) { return !r.empty(); }, patience));
        }
        app->send_line("close-window");
        const auto status = app->wait(patience);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    server.set_silent(false);
}

// The listener starts before the window, so what the network kept for the cell comes at once
// and the network counts it delivered: the real transaction page shows it once it is there,
// once.
TEST_F(AppStartupTest, AMessageKeptBeforeTheWindowShowsInTheTransactionPageOnce) {
    write_env("HOST=own-cell\nTYPE=community\n");
    server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::array()}}));
    const Json kept{{"cell_message", {{"from_cell_id", "peer-cell"}, {"to_cell_id", "own-cell"}, {"message", "kept for you"}, {"id", 1}}}};
    server.wss().script("/sync/own-cell", veltrane::testing::WssScript::pushing({veltrane::testing::pushed_operation(kept)}));
    auto app = start(server.host(), source_dir() / "templates");
    const auto shown = [&] {
        Json last;
        for (const auto& r : reports_in(app->out())) {
            if (r.name == "messages") last = r.value;
        }
        return last;
    };
    const std::string ask = "page if (document.getElementById('messages-list')) bridge.report('messages', "
                            "[...document.querySelectorAll('#messages-list .message-text')].map((n) => n.textContent))";
    const auto until = std::chrono::steady_clock::now() + patience;
    while (shown().empty() && std::chrono::steady_clock::now() < until) {
        app->send_line(ask);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(shown(), Json::array({"kept for you"})) << app->err();
    EXPECT_TRUE(has_record(app->err(), "INFO - Received cell message from peer-cell to own-cell: <12 characters withheld>"));
    // A live push follows it, and nothing comes twice.
    const Json live{{"cell_message", {{"from_cell_id", "peer-cell"}, {"to_cell_id", "own-cell"}, {"message", "live"}, {"id", 2}}}};
    ASSERT_EQ(server.wss().send("/sync/own-cell", veltrane::testing::pushed_operation(live)), 1u);
    const Json both = Json::array({"live", "kept for you"});  // newest first
    while (shown() != both && std::chrono::steady_clock::now() < until + patience) {
        app->send_line(ask);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(shown(), both) << app->err();
    app->send_line("close-window");
    ASSERT_TRUE(app->wait(patience).has_value());
}

// The transaction page follows the splash on time whatever the network does. With a network
// that takes connections and never answers, the real page shows its lists and the cell's status
// loading, then why they could not be had, each with a Retry; once the network answers, Retry
// shows what it has.
TEST_F(AppStartupTest, TheTransactionPageComesOnTimeWhenTheNetworkNeverAnswers) {
    write_env("HOST=own-cell\nTYPE=business\nOPERATOR=Own Ltd\n");
    server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::array()}}));
    server.set_silent(true);
    auto app = start(server.host(), source_dir() / "templates");

    // What the page's directory and status show, asked for until `wanted` holds.
    const std::string ask =
        "page if (document.getElementById('panel-cells')) bridge.report('shows', {"
        "cells: document.getElementById('panel-cells').textContent,"
        "agents: document.getElementById('panel-agents').textContent,"
        "status: document.getElementById('status-badges').textContent,"
        "cells_retry: !!document.querySelector('#panel-cells [data-retry]'),"
        "status_retry: !!document.getElementById('status-retry')})";
    const auto latest = [&] {
        Json last;
        for (const auto& r : reports_in(app->out())) {
            if (r.name == "shows") last = r.value;
        }
        return last;
    };
    const auto shows = [&](const std::function<bool(const Json&)>& wanted) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < until) {
            const Json now = latest();
            if (!now.is_null() && wanted(now)) return now;
            app->send_line(ask);
            std::this_thread::sleep_for(200ms);
        }
        ADD_FAILURE() << "the page never showed it; last: " << latest() << "\n" << app->err();
        return latest();
    };
    const auto has = [](const Json& shown, const char* part, const std::string& words) {
        return shown[part].get<std::string>().find(words) != std::string::npos;
    };

    // The page came before the network could have failed a single request.
    const Json first = shows([](const Json&) { return true; });
    EXPECT_EQ(app->err().find("Failed to fetch"), std::string::npos) << app->err();
    EXPECT_TRUE(has(first, "cells", "Loading cells")) << first;
    EXPECT_TRUE(has(first, "status", "Checking the status")) << first;

    const Json failed = shows([&](const Json& s) {
        return s["cells_retry"] == true && s["status_retry"] == true && has(s, "agents", "could not be listed");
    });
    EXPECT_TRUE(has(failed, "cells", "The cells could not be listed: ")) << failed;
    EXPECT_FALSE(has(failed, "cells", "listed no cells")) << failed;
    EXPECT_TRUE(has(failed, "status", "The status could not be checked: No answer came in time")) << failed;
    EXPECT_FALSE(has(failed, "status", "DNS status unavailable")) << failed;

    server.set_silent(false);
    app->send_line("page document.querySelector('#panel-cells [data-retry]').click(); document.getElementById('status-retry').click()");
    const Json answered = shows([&](const Json& s) { return has(s, "cells", "other") && has(s, "status", "Legal not verified"); });
    EXPECT_TRUE(has(answered, "cells", "own-cell")) << answered;
    EXPECT_TRUE(has(answered, "status", "DNS verified")) << answered;
    EXPECT_FALSE(answered["cells_retry"].get<bool>());
    EXPECT_FALSE(answered["status_retry"].get<bool>());

    app->send_line("close-window");
    const auto status = app->wait(patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

struct ShutdownCase {
    const char* label;
    std::function<void(AppProcess&)> end;
    std::function<bool(int)> status_ok;
    std::vector<std::string> records;
};

TEST_F(AppStartupTest, EveryWayOutStopsTheLoop) {
    write_env("HOST=own-cell\nTYPE=community\n");
    const std::vector<ShutdownCase> cases = {
        {"window closed", [](AppProcess& app) { app.send_line("close-window"); },
         [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 0; },
         {"INFO - Sync listener stopped", "INFO - Cell resources cleaned up", "INFO - Async event loop stopped"}},
        {"close from the page", [](AppProcess& app) { app.send_line("page bridge.close()"); },
         [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGINT; },
         {"INFO - Sync listener stopped", "INFO - Cell resources cleaned up", "INFO - Application shutdown complete",
          "INFO - Sending SIGINT signal to trigger main loop exit.", "INFO - Async event loop stopped"}},
        {"SIGTERM", [](AppProcess& app) { app.signal(SIGTERM); },
         [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGTERM; },
         {"INFO - Sync listener stopped", "INFO - Cell resources cleaned up", "INFO - Async event loop stopped"}},
        {"SIGHUP", [](AppProcess& app) { app.signal(SIGHUP); },
         [](int s) { return WIFSIGNALED(s) && WTERMSIG(s) == SIGHUP; },
         {"INFO - Sync listener stopped", "INFO - Async event loop stopped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto app = start(server.host());
        first_page(*app);
        c.end(*app);
        const auto status = app->wait(patience);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(c.status_ok(*status)) << *status;
        const auto records = app_records(app->err());
        auto at = records.begin();
        for (const auto& wanted : c.records) {
            at = std::find(at, records.end(), wanted);
            EXPECT_NE(at, records.end()) << "missing or out of order: " << wanted << "\n" << app->err();
        }
    }
}

// The files under `root` (links not followed) whose bytes hold any of `needles`.
std::vector<fs::path> files_holding(const fs::path& root, const std::vector<std::string>& needles) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string bytes = veltrane::testing::read_file(it->path());
        for (const auto& needle : needles) {
            if (bytes.find(needle) != std::string::npos) {
                found.push_back(it->path());
                break;
            }
        }
    }
    return found;
}

// The processes of a run and their descendants, the run itself first.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t at = 0; at < tree.size(); ++at) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // "pid (comm) state ppid ...": the comm may hold blanks and parentheses.
            const std::string stat = veltrane::testing::read_file(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == tree[at]) tree.push_back(std::stoi(name));
        }
    }
    return tree;
}

// The "Max core file size" line of a process's limits: its soft and hard limits.
std::string core_limits(pid_t pid) {
    std::istringstream lines(veltrane::testing::read_file(fs::path("/proc") / std::to_string(pid) / "limits"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Max core file size")) continue;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return soft + " " + hard;
    }
    return "unknown";
}

// No process of the program may write a core file: the web engine's processes hold what the
// pages show (the recovery phrase among it). The program's core limit is 0, soft and hard, and
// its web processes inherit it, even when it was started with core files allowed.
TEST_F(AppStartupTest, NoProcessOfTheProgramMayWriteACoreFile) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
    if (saved.rlim_max == 0) GTEST_SKIP() << "core files are off for this test already: nothing to show";
    rlimit allowed{saved.rlim_max, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
    auto app = start(server.host());
    ::setrlimit(RLIMIT_CORE, &saved);
    ASSERT_EQ(first_page(*app).value["name"], "home") << app->err();

    std::vector<pid_t> web_processes;
    for (const pid_t pid : process_tree(app->pid())) {
        const std::string comm = veltrane::testing::read_file(fs::path("/proc") / std::to_string(pid) / "comm");
        if (comm.starts_with("WebKitWebProces")) web_processes.push_back(pid);
    }
    ASSERT_FALSE(web_processes.empty()) << "no web process under the program";
    EXPECT_EQ(core_limits(app->pid()), "0 0");
    for (const pid_t pid : web_processes) EXPECT_EQ(core_limits(pid), "0 0") << "web process " << pid;
    app->send_line("close-window");
    ASSERT_TRUE(app->wait(patience).has_value());
}

// A copied phrase does not outlive the program: killed before its clearing time, the program
// takes the phrase off the clipboard with it (the process that served it ends too).
TEST_F(AppStartupTest, ACopiedPhraseLeavesTheClipboardWhenTheProgramIsKilled) {
    if (::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed";
    const std::string phrase = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
    auto app = start(server.host());
    ASSERT_EQ(first_page(*app).value["name"], "home") << app->err();
    app->send_line("page bridge.copy_to_clipboard('" + phrase + "', true).then((r) => bridge.report('copied', r))");
    ASSERT_TRUE(app->wait_for_output([](const std::string& out, const std::string&) {
        return out.find("REPORT copied ") != std::string::npos;
    }, patience)) << app->err();
    ASSERT_EQ(testing::clipboard_contents(), phrase) << app->err();

    app->signal(SIGKILL);
    ASSERT_TRUE(app->wait(patience).has_value());
    EXPECT_TRUE(eventually([&] { return testing::clipboard_contents() != phrase; }, 5s)) << "the phrase stayed on the clipboard";
}

// After an unlock the phrase and the private key exist in the program's memory only: no file
// under HOME or TMPDIR holds them in the clear while it runs, nor after it ends, however it
// ends. The process is also kept out of core dumps.
TEST_F(AppStartupTest, UnlockLeavesNoSecretOnDisk) {
    const auto& keys = veltrane::testing::own_keys();
    const std::string phrase = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
    write_env("HOST=own-cell\nMNEMONIC=\"" + phrase + "\"\nTYPE=community\n");
    write_file(credentials() / "public_key.pem", keys.public_pem);
    encrypt_vault("right");
    // The phrase, and the base64 body of the key's PEM without its armour lines.
    const std::string pem = keys.private_pem;
    const auto body_start = pem.find('\n') + 1;
    const std::string key_body = pem.substr(body_start, pem.find("-----END") - body_start);
    const std::vector<std::string> needles{phrase, key_body.substr(0, 60), key_body.substr(key_body.size() - 60)};

    struct Way {
        const char* label;
        std::function<void(AppProcess&)> end;
    };
    const std::vector<Way> ways{
        {"window closed", [](AppProcess& app) { app.send_line("close-window"); }},
        {"SIGKILL", [](AppProcess& app) { app.signal(SIGKILL); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.label);
        auto app = start(server.host());
        ASSERT_EQ(first_page(*app).value["name"], "unlock");
        app->send_line("page bridge.dumpable().then((d) => bridge.report('dumpable', d))");
        std::optional<Json> dumpable;
        ASSERT_TRUE(app->wait_for_output([&](const std::string& out, const std::string&) {
            for (const auto& r : reports_in(out)) {
                if (r.name == "dumpable") dumpable = r.value;
            }
            return dumpable.has_value();
        }, patience)) << app->err();
        EXPECT_EQ(*dumpable, (Json{{"ok", true}, {"value", 0}}));
        // A successful unlock replaces the unlock page with the transaction page.
        app->send_line("page bridge.unlock_vault('right')");
        ASSERT_TRUE(app->wait_for_output([&](const std::string& out, const std::string&) {
            for (const auto& r : reports_in(out)) {
                if (r.name == "page" && r.value["name"] == "tx") return true;
            }
            return false;
        }, patience)) << app->err();
        EXPECT_EQ(files_holding(home.path(), needles), std::vector<fs::path>{});
        EXPECT_EQ(files_holding(temp.path(), needles), std::vector<fs::path>{});
        way.end(*app);
        ASSERT_TRUE(app->wait(patience).has_value());
        EXPECT_EQ(files_holding(home.path(), needles), std::vector<fs::path>{});
        EXPECT_EQ(files_holding(temp.path(), needles), std::vector<fs::path>{});
        EXPECT_TRUE(fs::is_empty(temp.path()));
    }
}

// The program hears the machine going to sleep on the system bus (here a private bus of the
// test's) and locks: the unlock page replaces the transaction page, and the program still ends
// cleanly.
TEST_F(AppStartupTest, SleepLocksTheProgramOnTheUnlockPage) {
    veltrane::testing::PrivateBus bus(veltrane::testing::PrivateBus::Role::session_and_system);
    write_env("HOST=own-cell\nTYPE=community\n");
    encrypt_vault("right");
    auto app = start(server.host());
    ASSERT_EQ(first_page(*app).value["name"], "unlock");
    app->send_line("page bridge.unlock_vault('right')");
    // The pages shown after the splash, in order.
    const auto pages = [&] {
        std::vector<std::string> names;
        for (const auto& r : reports_in(app->out())) {
            if (r.name == "page" && r.value["name"] != "splash") names.push_back(r.value["name"]);
        }
        return names;
    };
    ASSERT_TRUE(eventually([&] { return pages().size() == 2; }, patience)) << app->err();
    ASSERT_EQ(pages(), (std::vector<std::string>{"unlock", "tx"}));

    // Sent until the program, which connects to the bus at its start, has heard it.
    TempDir sender_output;
    ASSERT_TRUE(eventually(
        [&] {
            AppProcess sender("/usr/bin/dbus-send",
                              {"--bus=" + bus.address(), "--type=signal", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager.PrepareForSleep", "boolean:true"},
                              {}, sender_output.path());
            sender.wait(patience);
            return pages().size() == 3;
        },
        patience))
        << app->err();
    EXPECT_EQ(pages(), (std::vector<std::string>{"unlock", "tx", "unlock"}));
    EXPECT_TRUE(has_record(app->err(), "INFO - Locking the vault: system going to sleep")) << app->err();
    app->send_line("close-window");
    const auto status = app->wait(patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app->err();
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// The real unlock page takes the password from the keyboard the moment it shows: typed with
// Enter straight away, with no click, after the native splash has handed its window over to
// the web view, it opens the vault and the transaction page follows.
TEST_F(AppStartupTest, APasswordTypedAsTheUnlockPageShowsOpensTheVault) {
    write_env("HOST=own-cell\nTYPE=community\n");
    encrypt_vault("right");
    server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::array()}}));
    auto app = start(server.host(), source_dir() / "templates");
    const auto focused = ask_page_until(*app, "unlock",
                                        "if (document.getElementById('unlock-form')) "
                                        "bridge.report('unlock', document.activeElement.id)");
    ASSERT_TRUE(focused.has_value()) << app->err();
    EXPECT_EQ(*focused, "password");
    app->send_line("keys r i g h t Return");
    EXPECT_TRUE(ask_page_until(*app, "tx", "if (document.getElementById('messages-list')) bridge.report('tx', true)")
                    .has_value())
        << app->err();
    app->send_line("close-window");
    const auto status = app->wait(patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app->err();
}

TEST_F(AppStartupTest, AMissingTemplateEndsTheProgramBeforeAnyThreadOrWindow) {
    fs::remove(templates.path() / "settings.html");
    auto app = start(server.host());
    const auto status = app->wait(patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(app->err().find("settings.html"), std::string::npos) << app->err();
    EXPECT_FALSE(has_record(app->err(), "INFO - Async event loop started"));
    EXPECT_TRUE(reports_in(app->out()).empty());
}

TEST_F(AppStartupTest, TheProgramFindsItsTemplatesAndEndsOnSigterm) {
    // The real program, beside its templates in the build folder; no network needed for home.
    // Its one instance is claimed in a runtime folder of the test's own, off any session bus,
    // so that a program the user runs meanwhile is neither found nor disturbed.
    auto app = std::make_unique<AppProcess>(
        (binary_dir() / "app/brisklore").string(), std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOME", home.path().string()}, {"TMPDIR", temp.path().string()},
                                           {"XDG_RUNTIME_DIR", temp.path().string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                           {"ASAN_OPTIONS", "detect_leaks=0"}},
        output.path());
    ASSERT_TRUE(app->wait_for_output([](const std::string&, const std::string& err) {
        return has_record(err, "INFO - Transitioning from splash to main content");
    }, patience)) << app->err();
    app->signal(SIGTERM);
    const auto status = app->wait(patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_TRUE(has_record(app->err(), "INFO - Async event loop stopped"));
}

TEST(ApplicationFolder, IsTheInstalledDataFolderOrBesideTheProgram) {
    TempDir prefix;
    write_file(prefix / "bin" / "brisklore", "");
    EXPECT_EQ(application_folder(prefix / "bin" / "brisklore"), prefix / "bin");
    fs::create_directories(prefix / "share" / "brisklore" / "templates");
    EXPECT_EQ(application_folder(prefix / "bin" / "brisklore"), fs::canonical(prefix / "share" / "brisklore"));
}

TEST(DecryptedFolderSweep, RemovesOnlyFoldersOfDeadRuns) {
    TempDir temp;
    const fs::path dead = temp / "veltrane_dead";
    const fs::path held = temp / "veltrane_held";
    const fs::path unlocked_new = temp / "veltrane_new";
    const fs::path other = temp / "other_folder";
    for (const auto& f : {dead, held, unlocked_new, other}) write_file(f / ".env", "x");
    write_file(dead / folder_lock_name, "");
    DecryptedFolderLock lock(held);
    // A folder without lock file is left alone while young: its program may be about to lock it.
    EXPECT_EQ(sweep_stale_decrypted_folders(temp.path()), std::vector<fs::path>{dead});
    EXPECT_TRUE(fs::exists(held) && fs::exists(unlocked_new) && fs::exists(other));
    EXPECT_EQ(sweep_stale_decrypted_folders(temp.path(), 0s), std::vector<fs::path>{unlocked_new});
    EXPECT_TRUE(fs::exists(held));
}

}  // namespace
}  // namespace brisklore
