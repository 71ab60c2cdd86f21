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
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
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
using veltrane::testing::Reply;
using veltrane::testing::TempDir;
using veltrane::testing::TempHome;
using veltrane::testing::TestServer;

inline const std::string mnemonic = "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";
inline const std::string other_mnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Pages that show what they were rendered with, each under its name.
inline void write_test_templates(const fs::path& dir) {
    using veltrane::testing::write_file;
    const auto page = [](const std::string& body) { return "<!doctype html><html><head></head><body>" + body + "</body></html>"; };
    write_file(dir / "splash.html", page("splash"));
    write_file(dir / "home.html", page("home"));
    write_file(dir / "tx.html",
               page("tx host={{host}} operator={{operator}} type={{cell_type}} dns={{dns_status}} "
                    "legal={{legal_status}} cells={{#cells}}[{{cell_id}}:{{operator}}:{{dns}}:{{legal}}]{{/cells}}"));
    write_file(dir / "unlock.html", page("unlock"));
    write_file(dir / "settings.html", page("settings host={{host}} dns={{dns_status}} legal={{legal_status}}"));
}

// Forwards to a real window when given one; records every page it is asked to load.
class RecordingWindow : public Window {
public:
    explicit RecordingWindow(Window* real = nullptr) : real_(real) {}

    RunEnd run() override { return real_ ? real_->run() : RunEnd::quit; }
    void quit() override {
        if (real_) real_->quit();
    }
    void load_html(std::string html) override {
        {
            std::lock_guard lock(mutex_);
            pages_.push_back(html);
        }
        if (real_) real_->load_html(std::move(html));
    }
    void resize(int w, int h) override {
        if (real_) real_->resize(w, h);
    }
    void move(int x, int y) override {
        if (real_) real_->move(x, y);
    }
    Point position() override { return real_ ? real_->position() : Point{}; }
    Size size() override { return real_ ? real_->size() : Size{}; }
    void minimize() override {
        if (real_) real_->minimize();
    }
    void toggle_fullscreen() override {
        if (real_) real_->toggle_fullscreen();
    }
    WindowState state() override { return real_ ? real_->state() : WindowState{}; }
    void evaluate_script(std::string script) override {
        if (real_) real_->evaluate_script(std::move(script));
    }
    std::vector<Size> screens() override { return real_ ? real_->screens() : std::vector<Size>{{1920, 1080}}; }
    Image screenshot() override { return real_ ? real_->screenshot() : Image{}; }

    std::vector<std::string> pages() const {
        std::lock_guard lock(mutex_);
        return pages_;
    }
    // The body text of the last page loaded, "" when none was.
    std::string last_page() const {
        std::lock_guard lock(mutex_);
        if (pages_.empty()) return {};
        const std::string& html = pages_.back();
        const auto start = html.find("<body>");
        const auto end = html.find("</body>");
        if (start == std::string::npos || end == std::string::npos) return html;
        return html.substr(start + 6, end - start - 6);
    }

private:
    Window* real_;
    mutable std::mutex mutex_;
    std::vector<std::string> pages_;
};

class ApiTest : public ::testing::Test {
protected:
    static constexpr double start_time = 1800000000.25;

    ApiTest() {
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        saved_host_ = veltrane::default_network_host();
        veltrane::set_default_network_host(server.host());
        context.set_vault_options({1000, [this] { return clock_now(); }, {}});
        write_test_templates(templates.path());
        context.set_renderer(std::make_shared<const PageRenderer>(templates.path()));
        Timeouts timings = context.timeouts();
        timings.listener_pause = std::chrono::milliseconds(200);
        context.set_timeouts(timings);
        server.route("/api/list_cells", Reply::json(Json{{"Cells", Json::array({{{"cell_id", "c1"}, {"operator", "Op One"}}})}}));
        server.route("/api/list_agents", Reply::json(Json{{"Agents", Json::array()}}));
    }

    ~ApiTest() override {
        stop_sync_listener();
        stop_async_loop();
        veltrane::set_default_network_host(saved_host_);
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    double clock_now() {
        std::lock_guard lock(clock_mutex_);
        return now_;
    }
    void set_clock(double t) {
        std::lock_guard lock(clock_mutex_);
        now_ = t;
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
        ASSERT_EQ(api.connect_cell(mnemonic)["status"], "success");
        ASSERT_EQ(api.set_vault_password(password), Json(nullptr));
        ASSERT_TRUE(CredentialVault().is_encrypted());
        replace_shared_cell(nullptr);
    }

    AppContext context;
    TempHome home;
    TempDir tmp;
    TempDir templates;
    TestServer server;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    Api api{window};
    veltrane::testing::LogCapture log{"brisklore"};

private:
    std::mutex clock_mutex_;
    double now_ = start_time;
    std::string saved_host_;
    std::optional<std::string> old_tmpdir_;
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
        o.operations = api.operations();
        o.operations.emplace("report", [this](const Json& args) {
            std::lock_guard lock(report_mutex);
            reports[args.at(0).get<std::string>()] = args.at(1);
            reported.notify_all();
            return Json();
        });
        auto real = make_webview_window(std::move(o));
        window = std::make_shared<RecordingWindow>(real.get());
        api.window = window;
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
        api.window = nullptr;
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
        for (int i = 0; i < 400 && window->pages().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(window->pages().size(), count);
    }

    std::mutex report_mutex;
    std::condition_variable reported;
    std::map<std::string, Json> reports;
};


}  // namespace brisklore::testing
