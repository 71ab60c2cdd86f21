#pragma once
// A window for tests that records what it is asked: the geometry calls in order, the pages it
// is given and the scripts it is asked to run. On its own it shows nothing and has the screens
// it was made with; given a real window, it passes every call on to it. Once closed, the calls
// that reach the page throw WindowClosed, as a real window's do once its loop has ended.

#include "app/webview/window.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brisklore::testing {

class FakeWindow : public Window {
public:
    explicit FakeWindow(std::vector<Size> screens = {{1920, 1080}}) : _screens(std::move(screens)) {}
    explicit FakeWindow(Window* real) : _real(real) {}

    RunEnd run() override { return _real ? _real->run() : RunEnd::quit; }
    void quit() override {
        if (_real) _real->quit();
    }
    void load_html(std::string html) override {
        {
            std::lock_guard lock(_mutex);
            if (_closed) throw WindowClosed();
            _calls.push_back("load");
            _pages.push_back(html);
        }
        if (_real) _real->load_html(std::move(html));
    }
    void resize(int width, int height) override {
        record("resize " + std::to_string(width) + " " + std::to_string(height));
        if (_real) _real->resize(width, height);
    }
    void move(int x, int y) override {
        record("move " + std::to_string(x) + " " + std::to_string(y));
        if (_real) _real->move(x, y);
    }
    Point position() override { return _real ? _real->position() : Point{}; }
    Size size() override { return _real ? _real->size() : Size{}; }
    void minimize() override {
        if (_real) _real->minimize();
    }
    void toggle_fullscreen() override {
        if (_real) _real->toggle_fullscreen();
    }
    WindowState state() override { return _real ? _real->state() : WindowState{}; }
    void evaluate_script(std::string script) override {
        {
            std::lock_guard lock(_mutex);
            if (_closed) throw WindowClosed();
            _scripts.push_back(script);
        }
        if (_real) _real->evaluate_script(std::move(script));
    }
    std::vector<Size> screens() override { return _real ? _real->screens() : _screens; }
    Image screenshot() override { return _real ? _real->screenshot() : Image{}; }

    void close() {
        std::lock_guard lock(_mutex);
        _closed = true;
    }

    // "resize W H", "move X Y" and "load", in the order they came.
    std::vector<std::string> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }
    std::vector<std::string> pages() const {
        std::lock_guard lock(_mutex);
        return _pages;
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(_mutex);
        return _scripts;
    }
    // The body text of the last page loaded, "" when none was.
    std::string last_page() const {
        std::lock_guard lock(_mutex);
        if (_pages.empty()) return {};
        const std::string& html = _pages.back();
        const auto start = html.find("<body>");
        const auto end = html.find("</body>");
        if (start == std::string::npos || end == std::string::npos) return html;
        return html.substr(start + 6, end - start - 6);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(_mutex);
        _calls.push_back(std::move(call));
    }

    Window* _real = nullptr;
    std::vector<Size> _screens;
    mutable std::mutex _mutex;
    bool _closed = false;
    std::vector<std::string> _calls;
    std::vector<std::string> _pages;
    std::vector<std::string> _scripts;
};

}  // namespace brisklore::testing
