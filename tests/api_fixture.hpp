#pragma once
// What the tests of the onboarding and settings operations share: a temporary home and
// temporary folder, the local HTTPS server as the network, vaults of few rounds with a clock
// the test moves, page templates that show their variables, a window that records the pages
// it is given (or passes them on to a real one), the background loop, and the log.

#include "app/bridge/api.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"
#include "app/webview/webview_window.hpp"
#include "tests/support/bridge_calls.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_window.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_pages.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisklore::testing {

namespace fs = std::filesystem;
using veltrane::Json;
using veltrane::testing::eventually;
using veltrane::testing::Reply;
using veltrane::testing::TempDir;
using veltrane::testing::TempHome;
using veltrane::testing::TestServer;

inline const std::string mnemonic = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
inline const std::string other_mnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class ApiTest : public ::testing::Test {
protected:
    static constexpr double start_time = 1800000000.25;

    ApiTest() {
        if (const char* old = std::getenv("TMPDIR")) _old_tmpdir = old;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        veltrane::ClientConfig config;  // after the home: its credentials folder is the test's
        config.network = server.host();
        config.default_network = server.host();
        context.set_client_config(config);
        context.set_vault_options({1000, [this] { return clock_now(); }, {}});
        write_test_pages(templates.path(), TestPages::showing_variables);
        context.set_renderer(std::make_shared<const PageRenderer>(templates.path()));
        Timeouts timings = context.timeouts();
        timings.listener_pause = std::chrono::milliseconds(200);
        context.set_timeouts(timings);
        server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::array({{{"cell_id", "c1"}, {"operator", "Op One"}}})}}));
        server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::array()}}));
        context.set_window(window);
    }

    ~ApiTest() override {
        bridge.close();
        bridge.wait_for_calls(std::chrono::seconds(30));
        stop_sync_listener(context);
        context.stop_loop();
        if (_old_tmpdir) {
            ::setenv("TMPDIR", _old_tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    double clock_now() {
        std::lock_guard lock(_clock_mutex);
        return _now;
    }
    void set_clock(double t) {
        std::lock_guard lock(_clock_mutex);
        _now = t;
    }

    fs::path file(const std::string& name) const { return home.credentials() / name; }

    // The files of the home credentials folder, the vault's lock file left out.
    std::vector<std::string> credential_files() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(home.credentials(), ec)) {
            const std::string name = e.path().filename().string();
            if (name != ".vault.lock") out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Decrypted folders in the temporary folder.
    std::vector<fs::path> decrypted_folders() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            if (e.path().filename().string().starts_with("veltrane_")) out.push_back(e.path());
        }
        return out;
    }

    // The network registers a connecting cell under `host`.
    void network_registers(const std::string& host, const std::string& type = "community",
                           const std::string& op = "Op") {
        server.route("/api/connect_cell", Reply::json(Json{{"host", host}, {"cell_type", type}, {"operator", op}}));
    }

    // Connects a cell and locks it in the vault under `password`, as onboarding leaves it,
    // then forgets the run: no shared cell, nothing decrypted.
    void locked_vault(const std::string& password = "right", const std::string& type = "community") {
        network_registers("cell-host", type, "Op");
        ASSERT_EQ(answer_value(call("connect_cell", mnemonic))["status"], "success");
        ASSERT_EQ(call("set_vault_password", password), ok_answer(nullptr));
        ASSERT_TRUE(CredentialVault().is_encrypted());
        context.replace_cell(nullptr);
    }

    AppContext context;
    TempHome home;
    TempDir tmp;
    TempDir templates;
    TestServer server;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    Api api{context};
    BridgeDispatcher bridge{context, api.operations()};

    // One call as the page makes it, with these arguments: its answer envelope.
    template <class... Args>
    Json call(std::string name, Args&&... args) {
        return call_bridge(bridge, std::move(name), Json::array({Json(std::forward<Args>(args))...}));
    }
    veltrane::testing::LogCapture log{"brisklore"};

private:
    std::mutex _clock_mutex;
    double _now = start_time;
    std::optional<std::string> _old_tmpdir;
};

// Tests through the bridge of a real window (under Xvfb).
class ApiWindowTest : public ApiTest {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: scripts/test.sh starts Xvfb";
    }

    // Runs a real window on this thread with the bridge's operations and `report(name,
    // value)`; `drive` works it from another thread. The window records what it loads.
    void run_real_window(const std::string& first_page, const std::function<void()>& drive) {
        WindowOptions o;
        o.title = "api test";
        o.html = first_page;
        o.width = 400;
        o.height = 300;
        use_dispatcher(o, bridge, {{"report", [this](const Json& args) {
                                          std::lock_guard lock(report_mutex);
                                          reports[args.at(0).get<std::string>()] = args.at(1);
                                          reported.notify_all();
                                          return Json();
                                      }}});
        o.on_input = [this] { api.auto_lock.note_input(); };
        auto real = make_webview_window(std::move(o));
        api.auto_lock.watch_session();
        window = std::make_shared<FakeWindow>(real.get());
        context.set_window(window);
        std::exception_ptr failure;
        std::thread driver([&] {
            try {
                drive();
            } catch (...) {
                failure = std::current_exception();
            }
            real->quit();
        });
        real->run();
        driver.join();
        context.set_window(nullptr);
        if (failure) std::rethrow_exception(failure);
    }

    Json wait_report(const std::string& name) {
        std::unique_lock lock(report_mutex);
        if (!reported.wait_for(lock, std::chrono::seconds(20), [&] { return reports.contains(name); })) {
            throw std::runtime_error("the page did not report " + name);
        }
        return reports.at(name);
    }

    // Waits for the window to have been given `count` pages.
    void wait_pages(std::size_t count) {
        ASSERT_TRUE(eventually([&] { return window->pages().size() >= count; }, std::chrono::seconds(20)))
            << window->pages().size();
    }

    std::mutex report_mutex;
    std::condition_variable reported;
    std::map<std::string, Json> reports;
};


}  // namespace brisklore::testing
