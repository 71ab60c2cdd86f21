#include "app/webview/webview_window.hpp"

#include "app/webview/context_menu.hpp"
#include "app/webview/main_thread_queue.hpp"
#include "app/webview/native_splash.hpp"
#include "app/webview/outside_page.hpp"
#include "app/webview/page_bridge.hpp"
#include "app/webview/page_callback.hpp"
#include "veltrane/logging.hpp"

#include <glib-unix.h>
#include <openssl/crypto.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brisklore {
namespace {

// The address WebKit gives content loaded from a string without a base address.
constexpr std::string_view page_address = "about:blank";

// Calls that the window answers itself, on the main thread: where outside HTML is shown.
constexpr std::string_view window_call_prefix = "window.";

// A port on 127.0.0.1 that is bound and never listens: a connection to it is refused, and no
// other program can take it while we hold it. The web views' only proxy, so that nothing they
// ask for reaches any host, and no host name is looked up.
class ClosedPort {
public:
    ClosedPort() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (_fd >= 0) ::close(_fd);
            throw std::runtime_error("cannot hold a closed port for the web view's proxy");
        }
        _port = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(_fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(_port); }

private:
    int _fd = -1;
    int _port = 0;
};

// The web process's memory budget. By default the engine judges its memory against the whole
// machine's and keeps what it has allocated until the machine runs short: on a page that runs
// for days and renews its feeds ten times a second, that is a heap that only grows. With a
// budget of its own it drops its caches past a third of it and collects everything it can past
// three quarters, checked every few seconds; it is never ended for going over. (A strict share
// just above the page's working size, 0.45, kept the heap no lower over an hour.) The engine
// refuses a conservative share that is not below the strict one, so the strict share is set
// first (the defaults are a third and a half).
WebKitMemoryPressureSettings* make_web_memory_settings() {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, 120);             // MB
    webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);       // everything it can
    webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.33); // caches dropped
    webkit_memory_pressure_settings_set_kill_threshold(memory, 0);            // never ended
    webkit_memory_pressure_settings_set_poll_interval(memory, 10);            // seconds
    return memory;
}

// Outside content's web process: outside HTML may allocate without end, so its process is
// ended once it uses `limit_mb` (the window then says so in its area). Below that the engine
// frees what it can, as for our pages.
WebKitMemoryPressureSettings* make_outside_memory_settings(unsigned limit_mb) {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, limit_mb);
    webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);
    webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.33);
    webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
    webkit_memory_pressure_settings_set_poll_interval(memory, 1);  // seconds: a page allocates fast
    return memory;
}

// The web views' engine: an ephemeral session (nothing kept on disk) whose every request goes
// to the closed port. No page of ours needs the network. The settings are taken over.
WebKitWebContext* make_offline_context(const ClosedPort& port, WebKitMemoryPressureSettings* memory) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(port.proxy().c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    return context;
}

WebKitSettings* make_view_settings(bool developer_tools, HardwareAcceleration acceleration) {
    return webkit_settings_new_with_settings(
        "enable-developer-extras", gboolean(developer_tools), "javascript-can-open-windows-automatically", FALSE,
        "enable-dns-prefetching", FALSE, "hardware-acceleration-policy",
        acceleration == HardwareAcceleration::always ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                     : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        nullptr);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used too much memory";
        default: return "it was ended";
    }
}

// Kept alive by a shared pointer until its GTK side is torn down on the main thread, which
// may be after the Window that the application holds is gone (see OwnedWindow).
class WebViewWindow final : public Window {
public:
    explicit WebViewWindow(WindowOptions options);
    ~WebViewWindow() override = default;
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    RunEnd run() override;
    void quit() override;
    void load_html(std::string html) override;
    void uncover() override;
    void resize(int width, int height) override;
    void move(int x, int y) override;
    void move_by(int dx, int dy) override;
    Point position() override;
    Size size() override;
    void minimize() override;
    void toggle_fullscreen() override;
    WindowState state() override;
    void present() override;
    void evaluate_script(std::string script) override;
    std::vector<Size> screens() override;
    Image screenshot() override;

    bool on_owner_thread() const { return std::this_thread::get_id() == _owner; }
    // Refuses what is still queued and the calls not yet started. Any thread.
    void close_queues();
    // Main thread only: destroys the widgets and answers the calls still open.
    void tear_down();

private:
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;  // where the reply's value is made
    };

    // Runs the work on the main thread and returns its result (or throws its exception).
    template <class Work>
    std::invoke_result_t<Work&> _on_main(Work work);
    // Runs the work on the main thread; returns at once unless called there.
    template <class Work>
    void _on_main_later(Work work);

    void _load_now(const std::string& html);
    void _remove_cover();
    void _show_failure();
    void _remove_failure();
    void _window_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* message);
    std::uint64_t _show_outside(const std::string& html, GdkRectangle area);
    void _answer_outside(std::uint64_t outside_id, const std::string& answer);
    void _place_outside(GdkRectangle area);
    void _close_outside();
    // Loads the page waiting in _next_html, or else `html`.
    void _load_next_or(const std::string& html);
    void _evaluate_now(const std::string& script);
    void _move_now(Point to);
    void _retire_bridge();
    bool _allows_navigation(std::string_view address) const;
    void _start_call(BridgeCall call, WebKitScriptMessageReply* reply, JSCValue* message);
    void _answer(std::uint64_t id, const std::string& answer);
    void _release_replies();

    static gboolean _on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean _on_agent_request(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                     gpointer self);
    static gboolean _on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* _on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void _on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void _on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void _on_failure_reload(GtkButton*, gpointer self);
    static void _on_failure_quit(GtkButton*, gpointer self);
    static gboolean _on_failure_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static void _on_outside_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean _on_outside_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer self);
    static gboolean _on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer self);
    static gboolean _on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean _on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean _on_any_event(GtkWidget*, GdkEvent* event, gpointer self);
    void _hear_input(GtkWidget* widget);
    static gboolean _on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean _on_interrupt(gpointer self);

    const std::thread::id _owner = std::this_thread::get_id();
    const std::shared_ptr<MainThreadQueue> _queue = std::make_shared<MainThreadQueue>();
    const std::shared_ptr<spdlog::logger> _logger;
    const std::set<std::string, std::less<>> _operation_names;
    const BridgeHandler _on_call;
    const bool _developer_tools;
    const HardwareAcceleration _hardware_acceleration;
    const std::function<void()> _on_input;
    const PageCrashLimit _crash_limit;
    const ClosedPort _closed_port;

    // Main thread only from here on.
    GtkWidget* _window = nullptr;
    WebKitWebContext* _context = nullptr;
    GtkWidget* _overlay = nullptr;  // our page, and over it the outside view where the page asks
    GtkWidget* _cover = nullptr;    // the native splash's drawing over the page, until uncover()
    WebKitWebView* _view = nullptr;
    // Outside HTML in a view of its own: its own web process, so that a page that hangs or
    // crashes takes only its own area; no bridge; an offline session like ours, in a context
    // of its own whose processes are ended past their memory limit.
    WebKitWebContext* _outside_context = nullptr;
    WebKitWebView* _outside = nullptr;
    bool _outside_stopped = false;  // its process has ended: the view stays hidden
    GdkRectangle _outside_area{};
    // The agent channel of the outside view shown now: the view's number (the page names the
    // view it answers by it; none is used twice) and the key its relay signs requests with.
    WebKitUserContentManager* _outside_content = nullptr;
    std::uint64_t _outside_id = 0;
    std::string _outside_key;
    bool _outside_refusal_logged = false;
    // When the page's web process ended, within the crash limit's time, since the page was last
    // loaded at the application's or the user's request; oldest first.
    std::deque<std::chrono::steady_clock::time_point> _page_crashes;
    GtkWidget* _failure = nullptr;  // the message in the page's place once it is given up
    WebKitUserContentManager* _content = nullptr;
    WebKitUserScript* _bridge_script = nullptr;
    std::string _key;  // of the current load; only its bridge script holds it
    std::string _html;  // of the current load
    // One load of ours runs at a time, so that every top-frame load event belongs to it or to a
    // foreign load: a newer page waits in _next_html (only the newest) until the running load
    // has finished. Overlapping loads cannot be told apart by their events: the first one's
    // commit, arriving late, would make the second look foreign.
    bool _awaiting_commit = false;  // ours has been started and not committed: only it may start
    bool _load_running = false;     // ours has been started and not finished
    std::optional<std::string> _next_html;
    bool _foreign_load = false;  // a top-frame load that we did not start runs
    // From a load of ours until it has finished, scripts to evaluate wait here, in order, so
    // that they run in the page being loaded rather than the one it replaces.
    bool _page_loading = false;
    std::vector<std::string> _scripts_after_load;
    // Where the last move asked the window to be, until the window manager reports it there.
    std::optional<Point> _moving_to;
    bool _fullscreen_wanted = false;
    std::uint64_t _last_call = 0;
    std::unordered_map<std::uint64_t, PendingReply> _replies;
    bool _ran = false;
    bool _torn_down = false;
    bool _quit_before_run = false;
    RunEnd _end = RunEnd::quit;
};

WebViewWindow::WebViewWindow(WindowOptions options)
    : _logger(options.logger ? options.logger : veltrane::make_logger("brisklore")),
      _operation_names(options.operation_names.begin(), options.operation_names.end()),
      _on_call(std::move(options.on_call)),
      _developer_tools(options.developer_tools),
      _hardware_acceleration(options.hardware_acceleration),
      _on_input(std::move(options.on_input)),
      _crash_limit(options.page_crash_limit) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display to open the window on");

    _content = webkit_user_content_manager_new();
    const std::vector<std::string> names(_operation_names.begin(), _operation_names.end());
    WebKitUserScript* page_script =
        webkit_user_script_new(page_world_script(names).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(_content, page_script);
    webkit_user_script_unref(page_script);
    const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect(_content, signal.c_str(), G_CALLBACK(&WebViewWindow::_on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(_content, bridge_handler_name,
                                                                                bridge_world_name)) {
        g_object_unref(_content);
        throw std::runtime_error("cannot register the page bridge");
    }

    _context = make_offline_context(_closed_port, make_web_memory_settings());
    _outside_context = make_offline_context(_closed_port, make_outside_memory_settings(options.outside_memory_limit_mb));
    WebKitSettings* settings = make_view_settings(_developer_tools, _hardware_acceleration);
    // No default policy for the view: the engine would ignore the pages' own (_load_now puts ours
    // into each page instead).
    _view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", _context, "user-content-manager",
                                         _content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(_view, "decide-policy", G_CALLBACK(&WebViewWindow::_on_decide_policy), this);
    g_signal_connect(_view, "create", G_CALLBACK(&WebViewWindow::_on_create), this);
    g_signal_connect(_view, "load-changed", G_CALLBACK(&WebViewWindow::_on_load_changed), this);
    g_signal_connect(_view, "context-menu", G_CALLBACK(&WebViewWindow::_on_context_menu), this);
    g_signal_connect(_view, "web-process-terminated", G_CALLBACK(&WebViewWindow::_on_web_process_terminated), this);

    if (auto* splash = dynamic_cast<GtkNativeSplash*>(options.native_splash.get())) {
        // The splash's window becomes ours, the page under its drawing until uncover().
        const auto taken = splash->take_over();
        _window = taken.window;
        _overlay = taken.overlay;
        _cover = taken.cover;
        gtk_container_add(GTK_CONTAINER(_overlay), GTK_WIDGET(_view));
    } else {
        _overlay = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(_overlay), GTK_WIDGET(_view));
        _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(_window), options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(_window), options.width, options.height);
        gtk_window_set_decorated(GTK_WINDOW(_window), !options.frameless);
        gtk_container_add(GTK_CONTAINER(_window), _overlay);
    }
    g_signal_connect(_overlay, "get-child-position", G_CALLBACK(&WebViewWindow::_on_outside_position), this);
    g_signal_connect(_window, "delete-event", G_CALLBACK(&WebViewWindow::_on_delete), this);
    g_signal_connect(_window, "window-state-event", G_CALLBACK(&WebViewWindow::_on_window_state), this);
    g_signal_connect(_window, "configure-event", G_CALLBACK(&WebViewWindow::_on_configure), this);
    _hear_input(_window);  // keys reach the toplevel first
    _hear_input(GTK_WIDGET(_view));  // the pointer goes straight to a view

    _load_now(options.html);
}

void WebViewWindow::close_queues() {
    _queue->close();
}

void WebViewWindow::tear_down() {
    if (_torn_down) return;
    _torn_down = true;
    close_queues();
    _release_replies();
    _close_outside();
    g_signal_handlers_disconnect_by_data(_content, this);
    g_signal_handlers_disconnect_by_data(_view, this);
    g_signal_handlers_disconnect_by_data(_overlay, this);
    g_signal_handlers_disconnect_by_data(_window, this);
    gtk_widget_destroy(_window);
    if (_bridge_script != nullptr) webkit_user_script_unref(_bridge_script);
    g_object_unref(_content);
    g_object_unref(_context);
    g_object_unref(_outside_context);
}

template <class Work>
std::invoke_result_t<Work&> WebViewWindow::_on_main(Work work) {
    using Result = std::invoke_result_t<Work&>;
    if (std::this_thread::get_id() == _owner) return work();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    auto result = task->get_future();
    // The queue holds the only reference: work dropped unrun breaks the promise.
    _queue->post([task = std::move(task)] { (*task)(); });
    try {
        return result.get();
    } catch (const std::future_error&) {  // dropped unrun when the loop ended
        throw WindowClosed();
    }
}

template <class Work>
void WebViewWindow::_on_main_later(Work work) {
    if (std::this_thread::get_id() == _owner) {
        work();
    } else {
        _queue->post(std::move(work));
    }
}

RunEnd WebViewWindow::run() {
    if (std::this_thread::get_id() != _owner) throw std::logic_error("the window runs on the thread that made it");
    if (_ran) throw std::logic_error("the window has already run");
    _ran = true;
    const guint interrupt = g_unix_signal_add(SIGINT, &WebViewWindow::_on_interrupt, this);
    gtk_widget_show_all(_window);
    if (!_quit_before_run) gtk_main();
    g_source_remove(interrupt);
    gtk_widget_hide(_window);
    close_queues();
    _release_replies();
    return _end;
}

void WebViewWindow::quit() {
    _on_main_later([this] {
        _end = RunEnd::quit;
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        } else {
            _quit_before_run = true;
        }
    });
}

void WebViewWindow::load_html(std::string html) {
    _on_main_later([this, html = std::move(html)]() mutable {
        _remove_cover();
        _page_crashes.clear();
        // A given-up page's load, if it was running, ended with its process.
        if (!_load_running || _failure != nullptr) {
            _remove_failure();
            _next_html.reset();
            _load_now(html);
            return;
        }
        // Calls from the page being replaced are refused from now on, as for a load at once.
        _retire_bridge();
        _page_loading = true;
        _next_html = std::move(html);
    });
}

void WebViewWindow::uncover() {
    _on_main_later([this] { _remove_cover(); });
}

void WebViewWindow::_remove_cover() {
    if (_cover != nullptr) gtk_widget_destroy(std::exchange(_cover, nullptr));
}

void WebViewWindow::_load_next_or(const std::string& html) {
    if (_next_html) {
        const std::string next = std::move(*_next_html);
        _next_html.reset();
        _load_now(next);
    } else {
        _load_now(html);
    }
}

void WebViewWindow::_load_now(const std::string& html) {
    // A new key for each load: calls still coming from the page being replaced are refused.
    _retire_bridge();
    _close_outside();
    _bridge_script = webkit_user_script_new_for_world(bridge_world_script(_key).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world_name,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(_content, _bridge_script);
    _awaiting_commit = true;
    _load_running = true;
    _page_loading = true;
    if (&html != &_html) _html = with_content_security_policy(html);
    webkit_web_view_load_html(_view, _html.c_str(), nullptr);
    // The keys go to the page: a native splash's window had no widget to take them, and the
    // outside view that had them may just have gone.
    gtk_widget_grab_focus(GTK_WIDGET(_view));
}

void WebViewWindow::resize(int width, int height) {
    _on_main_later([this, width, height] { gtk_window_resize(GTK_WINDOW(_window), width, height); });
}

void WebViewWindow::move(int x, int y) {
    _on_main_later([this, x, y] { _move_now({x, y}); });
}

void WebViewWindow::move_by(int dx, int dy) {
    _on_main_later([this, dx, dy] {
        Point from;
        if (_moving_to) {
            from = *_moving_to;
        } else {
            gtk_window_get_position(GTK_WINDOW(_window), &from.x, &from.y);
        }
        _move_now({from.x + dx, from.y + dy});
    });
}

void WebViewWindow::_move_now(Point to) {
    _moving_to = to;
    gtk_window_move(GTK_WINDOW(_window), to.x, to.y);
}

Point WebViewWindow::position() {
    return _on_main([this] {
        Point p;
        gtk_window_get_position(GTK_WINDOW(_window), &p.x, &p.y);
        return p;
    });
}

Size WebViewWindow::size() {
    return _on_main([this] {
        Size s;
        gtk_window_get_size(GTK_WINDOW(_window), &s.width, &s.height);
        return s;
    });
}

void WebViewWindow::minimize() {
    _on_main_later([this] { gtk_window_iconify(GTK_WINDOW(_window)); });
}

void WebViewWindow::toggle_fullscreen() {
    // Toggles what was last asked for, not what the window manager has applied yet, so that
    // two quick toggles cancel out.
    _on_main_later([this] {
        _fullscreen_wanted = !_fullscreen_wanted;
        if (_fullscreen_wanted) {
            gtk_window_fullscreen(GTK_WINDOW(_window));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(_window));
        }
    });
}

WindowState WebViewWindow::state() {
    return _on_main([this] {
        GdkWindow* window = gtk_widget_get_window(_window);
        const GdkWindowState state = window != nullptr ? gdk_window_get_state(window) : GdkWindowState(0);
        return WindowState{(state & GDK_WINDOW_STATE_ICONIFIED) != 0, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0,
                           gtk_window_is_active(GTK_WINDOW(_window)) != FALSE};
    });
}

void WebViewWindow::present() {
    _on_main_later([this] {
        guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
        // The X server's time stands for a request of the user's, which the window manager's
        // focus-stealing prevention lets through.
        GdkWindow* window = gtk_widget_get_window(_window);
        if (window != nullptr && GDK_IS_X11_WINDOW(window)) time = gdk_x11_get_server_time(window);
#endif
        gtk_window_present_with_time(GTK_WINDOW(_window), time);
    });
}

void WebViewWindow::evaluate_script(std::string script) {
    _on_main_later([this, script = std::move(script)]() mutable {
        if (_page_loading) {
            _scripts_after_load.push_back(std::move(script));
            return;
        }
        _evaluate_now(script);
    });
}

void WebViewWindow::_evaluate_now(const std::string& script) {
    if (_failure != nullptr) return;  // no page to run it in
    webkit_web_view_evaluate_javascript(_view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

std::vector<Size> WebViewWindow::screens() {
    return _on_main([] {
        std::vector<Size> out;
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkRectangle area;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
            out.push_back({area.width, area.height});
        }
        return out;
    });
}

// What the window itself draws, as the widgets paint it, not the screen's pixels at its place:
// another window over ours (another program's, or a test's beside this one) never shows in it.
Image WebViewWindow::screenshot() {
    return _on_main([this] {
        if (!gtk_widget_get_visible(_window) || gtk_widget_get_window(_window) == nullptr) {
            throw std::runtime_error("the window is not shown");
        }
        Image image{gtk_widget_get_allocated_width(_window), gtk_widget_get_allocated_height(_window), {}};
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
        cairo_t* context = cairo_create(surface);
        gtk_widget_draw(_window, context);
        cairo_destroy(context);
        cairo_surface_flush(surface);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            throw std::runtime_error("the window's pixels cannot be read");
        }
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* pixels = cairo_image_surface_get_data(surface);
        image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
        for (int y = 0; y < image.height; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < image.width; ++x) {
                const std::uint32_t pixel = row[x];  // 0xXXRRGGBB in the machine's byte order
                image.rgb.push_back(static_cast<std::uint8_t>(pixel >> 16));
                image.rgb.push_back(static_cast<std::uint8_t>(pixel >> 8));
                image.rgb.push_back(static_cast<std::uint8_t>(pixel));
            }
        }
        cairo_surface_destroy(surface);
        return image;
    });
}

// Decides for every frame; the top frame's loads are checked once more in _on_load_changed,
// since the decision does not tell which frame navigates.
bool WebViewWindow::_allows_navigation(std::string_view address) const {
    if (address == "about:srcdoc") return true;  // an iframe's inline content
    if (address == page_address) return _awaiting_commit;
    return address.starts_with(page_address) && address[page_address.size()] == '#';  // a jump within the page
}

gboolean WebViewWindow::_on_script_message(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    BridgeCall call;
    try {
        if (!jsc_value_is_string(message)) throw BridgeRefused("not a bridge message");
        gchar* text = jsc_value_to_string(message);
        std::string message_text(text);
        OPENSSL_cleanse(text, message_text.size());
        g_free(text);
        try {
            call = read_bridge_call(message_text, self->_key);
        } catch (...) {
            OPENSSL_cleanse(message_text.data(), message_text.size());
            throw;
        }
        OPENSSL_cleanse(message_text.data(), message_text.size());
    } catch (const BridgeRefused& e) {
        self->_logger->warn("Refused a bridge call: {}", e.what());
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    if (call.name.starts_with(window_call_prefix)) {
        self->_window_call(call, reply, message);
    } else {
        self->_start_call(std::move(call), reply, message);
    }
    return TRUE;
}

// The page says where outside HTML goes, in its own pixels: window.show_outside(html, x, y,
// width, height), window.place_outside(x, y, width, height) as the area moves, and
// window.close_outside(). Answered at once, in the order the page made them.
void WebViewWindow::_window_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* message) {
    const auto area_at = [&](std::size_t first) {
        GdkRectangle area{};
        int* fields[] = {&area.x, &area.y, &area.width, &area.height};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto& value = call.args.at(first + i);
            if (!value.is_number()) throw std::invalid_argument("not a number");
            const double number = value.get<double>();
            if (!(number > -1e6 && number < 1e6)) throw std::invalid_argument("out of range");
            *fields[i] = static_cast<int>(number);
        }
        return area;
    };
    const auto answer = [&](const veltrane::Json& envelope) {
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), veltrane::to_json_text(envelope).c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    };
    try {
        const auto expect = [&](bool fits) {
            if (!fits) throw std::invalid_argument("arguments");
        };
        if (call.name == "window.show_outside") {
            expect(call.args.size() == 5 && call.args[0].is_string());
            const std::uint64_t id = _show_outside(call.args[0].get_ref<const std::string&>(), area_at(1));
            answer(ok_answer(id));
            return;
        } else if (call.name == "window.answer_outside") {
            expect(call.args.size() == 2 && call.args[0].is_number_unsigned() && call.args[1].is_string() &&
                   call.args[1].get_ref<const std::string&>().size() <= agent_answer_max_bytes);
            _answer_outside(call.args[0].get<std::uint64_t>(), call.args[1].get_ref<const std::string&>());
        } else if (call.name == "window.focus_page") {
            expect(call.args.empty());
            gtk_widget_grab_focus(GTK_WIDGET(_view));
        } else if (call.name == "window.place_outside") {
            expect(call.args.size() == 4);
            _place_outside(area_at(0));
        } else if (call.name == "window.close_outside") {
            expect(call.args.empty());
            _close_outside();
        } else {
            answer(failure_answer(answer_kind::refused, "unknown operation: " + call.name));
            return;
        }
    } catch (const std::exception&) {
        answer(failure_answer(answer_kind::invalid, "bad arguments for " + call.name));
        return;
    }
    answer(ok_answer(nullptr));
}

std::uint64_t WebViewWindow::_show_outside(const std::string& html, GdkRectangle area) {
    _close_outside();
    _outside_key = new_bridge_key();
    _outside_refusal_logged = false;
    _outside_stopped = false;
    _outside_content = webkit_user_content_manager_new();
    const std::string signal = std::string("script-message-with-reply-received::") + agent_channel_handler_name;
    g_signal_connect(_outside_content, signal.c_str(), G_CALLBACK(&WebViewWindow::_on_agent_request), this);
    // The handler and the relay that alone posts to it, in a world of their own: the outside
    // HTML's scripts (in its frame's page world) see neither.
    webkit_user_content_manager_register_script_message_handler_with_reply(_outside_content, agent_channel_handler_name,
                                                                            agent_channel_world_name);
    WebKitUserScript* relay =
        webkit_user_script_new_for_world(agent_relay_script(_outside_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, agent_channel_world_name, nullptr,
                                         nullptr);
    webkit_user_content_manager_add_script(_outside_content, relay);
    webkit_user_script_unref(relay);
    WebKitSettings* settings = make_view_settings(false, _hardware_acceleration);
    _outside = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", _outside_context, "settings", settings,
                                            "user-content-manager", _outside_content, nullptr));
    g_object_unref(settings);
    g_signal_connect(_outside, "web-process-terminated", G_CALLBACK(&WebViewWindow::_on_outside_terminated), this);
    g_signal_connect(_outside, "decide-policy", G_CALLBACK(&WebViewWindow::_on_decide_policy), this);
    g_signal_connect(_outside, "create", G_CALLBACK(&WebViewWindow::_on_create), this);
    g_signal_connect(_outside, "context-menu", G_CALLBACK(&WebViewWindow::_on_context_menu), this);
    _hear_input(GTK_WIDGET(_outside));
    gtk_overlay_add_overlay(GTK_OVERLAY(_overlay), GTK_WIDGET(_outside));
    _place_outside(area);
    _logger->info("Showing outside content ({} characters)", html.size());
    webkit_web_view_load_html(_outside, outside_document(html).c_str(), nullptr);
    return ++_outside_id;
}

// The page's answer to the outside view it names; an answer for a view since closed or
// replaced goes nowhere. The relay passes it to its frame only if it answers the request
// that waits.
void WebViewWindow::_answer_outside(std::uint64_t outside_id, const std::string& answer) {
    if (_outside == nullptr || outside_id != _outside_id) return;
    const std::string script = guarded_call("agentChannelAnswer", {script_text_literal(answer)});
    webkit_web_view_evaluate_javascript(_outside, script.data(), static_cast<gssize>(script.size()),
                                        agent_channel_world_name, nullptr, nullptr, nullptr, nullptr);
}

// The outside view's process ended (past its memory limit, or it crashed): the view is hidden
// and the page told, with the view's number; the view goes when the page closes or replaces it.
void WebViewWindow::_on_outside_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (view != self->_outside || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    self->_logger->warn("The outside content's web process ended ({})", termination_text(reason));
    self->_outside_stopped = true;
    gtk_widget_hide(GTK_WIDGET(view));
    const std::string script = guarded_call("onOutsideStopped", {std::to_string(self->_outside_id),
                                                                 script_text_literal(termination_text(reason))});
    if (!self->_page_loading) self->_evaluate_now(script);
}

// A request from the relay of the outside view shown now, signed with its key, goes to the
// page's onAgentRequest with the view's number; the page checks it again and asks the user.
// Anything else is dropped, and the first such message of a view is logged. Its length is
// judged before it is copied out of the engine: a text of more characters than the limit has
// bytes it cannot have.
gboolean WebViewWindow::_on_agent_request(WebKitUserContentManager* content, JSCValue* message,
                                         WebKitScriptMessageReply*, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    std::string request;
    try {
        if (content != self->_outside_content || !jsc_value_is_string(message)) throw std::invalid_argument("not a text");
        JSCValue* length = jsc_value_object_get_property(message, "length");
        if (length == nullptr) throw std::invalid_argument("no length");
        const double characters = jsc_value_to_double(length);
        g_object_unref(length);
        if (!(characters <= static_cast<double>(agent_request_max_bytes))) throw std::invalid_argument("too large");
        gchar* text = jsc_value_to_string(message);
        const std::string message_text(text);
        g_free(text);
        if (message_text.size() > agent_request_max_bytes) throw std::invalid_argument("too large");
        veltrane::Json parsed = veltrane::parse_json(message_text);
        if (!parsed.is_object() || parsed.value("key", veltrane::Json()) != veltrane::Json(self->_outside_key)) {
            throw std::invalid_argument("not signed by the relay");
        }
        parsed.erase("key");
        request = veltrane::to_json_text(parsed);
    } catch (const std::exception& e) {
        if (!std::exchange(self->_outside_refusal_logged, true)) {
            self->_logger->warn("Refused a message for the agent channel: {}", e.what());
        }
        return TRUE;
    }
    const std::string script =
        guarded_call("onAgentRequest", {std::to_string(self->_outside_id), script_text_literal(request)});
    if (!self->_page_loading) self->_evaluate_now(script);  // a page on its way in closes the view
    return TRUE;
}

void WebViewWindow::_place_outside(GdkRectangle area) {
    if (_outside == nullptr) return;
    _outside_area = area;
    if (area.width > 0 && area.height > 0 && !_outside_stopped) {
        gtk_widget_show(GTK_WIDGET(_outside));
        gtk_widget_queue_resize(_overlay);
    } else {
        gtk_widget_hide(GTK_WIDGET(_outside));  // the page hid the area
    }
}

void WebViewWindow::_close_outside() {
    if (_outside == nullptr) return;
    WebKitWebView* outside = std::exchange(_outside, nullptr);
    g_signal_handlers_disconnect_by_data(outside, this);
    WebKitUserContentManager* content = std::exchange(_outside_content, nullptr);
    g_signal_handlers_disconnect_by_data(content, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(content, agent_channel_handler_name,
                                                                           agent_channel_world_name);
    webkit_user_content_manager_remove_all_scripts(content);
    g_object_unref(content);
    // A page that hangs would keep its process busy for as long as the process lives.
    webkit_web_view_terminate_web_process(outside);
    gtk_widget_destroy(GTK_WIDGET(outside));
}

gboolean WebViewWindow::_on_outside_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (self->_outside == nullptr || child != GTK_WIDGET(self->_outside)) return FALSE;
    *allocation = self->_outside_area;
    return TRUE;
}

// The call goes to the bridge's handler at once, on this thread; its reply comes back here
// through the queue, from whichever thread sends it.
void WebViewWindow::_start_call(BridgeCall call, WebKitScriptMessageReply* reply, JSCValue* message) {
    const auto id = ++_last_call;
    _replies[id] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    if (!_operation_names.contains(call.name) || !_on_call) {
        _answer(id, veltrane::to_json_text(failure_answer(answer_kind::refused, "unknown operation: " + call.name)));
        return;
    }
    // Once the window is closed its replies are gone, and so may be `this`.
    BridgeReply answer([queue = _queue, id, this](std::string text) {
        try {
            queue->post([this, id, text = std::move(text)]() mutable {
                _answer(id, text);
                OPENSSL_cleanse(text.data(), text.size());
            });
        } catch (const WindowClosed&) {
            OPENSSL_cleanse(text.data(), text.size());
        }
    });
    try {
        _on_call(BridgeRequest{std::move(call.name), std::move(call.args), std::move(answer)});
    } catch (const std::exception& e) {
        _logger->error("A bridge call could not be started: {}", e.what());
    }
}

// Every answer is a value of the page's call, the envelope's text; the page's own script reads
// the envelope.
void WebViewWindow::_answer(std::uint64_t id, const std::string& answer) {
    const auto found = _replies.find(id);
    if (found == _replies.end()) return;
    const PendingReply pending = found->second;
    _replies.erase(found);
    JSCValue* value = jsc_value_new_string(pending.context, answer.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

void WebViewWindow::_release_replies() {
    const std::string closed = veltrane::to_json_text(failure_answer(answer_kind::closed, WindowClosed().what()));
    while (!_replies.empty()) _answer(_replies.begin()->first, closed);
}

gboolean WebViewWindow::_on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The outside view holds our document and its sandboxed frame, and goes nowhere else.
    const bool allowed = view == self->_view ? self->_allows_navigation(address)
                                             : address == "about:srcdoc" || address.starts_with(page_address);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed) {
        webkit_policy_decision_use(decision);
    } else {
        self->_logger->warn("Refused navigation to {}", address);
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* WebViewWindow::_on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    self->_logger->warn("Refused a new window for {}", webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

// Only the top frame's loads come here. The navigation decision cannot tell the top frame from
// an inline frame (both go to about:srcdoc), so a top-frame load that we did not start (the
// page, or a frame allowed to, sends the top frame elsewhere) is caught here: its bridge is
// retired at once, so that the other document never holds a live one, and our page is loaded
// again under a new key.
void WebViewWindow::_on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            if (self->_awaiting_commit) return;
            self->_logger->warn("Refused a load of the page's own; the page is loaded again");
            self->_foreign_load = true;
            self->_retire_bridge();
            return;
        case WEBKIT_LOAD_COMMITTED:
            if (!self->_foreign_load) self->_awaiting_commit = false;
            return;
        case WEBKIT_LOAD_FINISHED:  // also after a load that failed, committed or not
            self->_awaiting_commit = false;
            self->_load_running = false;
            if (self->_foreign_load) {
                self->_foreign_load = false;
                self->_load_next_or(self->_html);
                return;
            }
            // A newer page of ours waited for this load: the scripts are kept for it.
            if (self->_next_html) {
                self->_load_next_or(self->_html);
                return;
            }
            self->_page_loading = false;
            for (const auto& script : std::exchange(self->_scripts_after_load, {})) self->_evaluate_now(script);
            return;
        default:
            return;
    }
}

// A page of ours whose web process ended would leave the window blank: it is loaded again, in a
// new process. Crashes close together (a page that ends its process as it loads) give the page
// up, and a native message takes its place, for the user to load it again or to quit.
void WebViewWindow::_on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    const auto now = std::chrono::steady_clock::now();
    auto& crashes = self->_page_crashes;
    crashes.push_back(now);
    while (now - crashes.front() > self->_crash_limit.within) crashes.pop_front();
    if (crashes.size() >= self->_crash_limit.crashes) {
        self->_logger->error("The page's web process ended ({}) {} times within {} s; the window asks the user to reload "
                             "the page or quit",
                             termination_text(reason), crashes.size(),
                             std::chrono::duration_cast<std::chrono::seconds>(self->_crash_limit.within).count());
        self->_show_failure();
        return;
    }
    self->_logger->warn("The page's web process ended ({}); the page is loaded again", termination_text(reason));
    self->_load_now(self->_html);
}

// The message in the given-up page's place: drawn by GTK, so that it shows whatever the web
// engine does, with the two ways on, Reload (which has the keys) and Quit. The window has no
// frame: it moves by a drag on the message.
void WebViewWindow::_show_failure() {
    if (_failure != nullptr) return;
    _close_outside();
    _remove_cover();
    _failure = gtk_event_box_new();
    gtk_style_context_add_class(gtk_widget_get_style_context(_failure), "background");  // opaque
    gtk_widget_set_halign(_failure, GTK_ALIGN_FILL);
    gtk_widget_set_valign(_failure, GTK_ALIGN_FILL);
    g_signal_connect(_failure, "button-press-event", G_CALLBACK(&WebViewWindow::_on_failure_press), this);
    _hear_input(_failure);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_start(column, 24);
    gtk_widget_set_margin_end(column, 24);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title), "<span size='large' weight='bold'>The page stopped working</span>");
    GtkWidget* text = gtk_label_new("It ended several times in a short while. Load it again, or quit the program.");
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(GTK_LABEL(text), 48);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);
    GtkWidget* reload = gtk_button_new_with_mnemonic("_Reload");
    gtk_style_context_add_class(gtk_widget_get_style_context(reload), "suggested-action");
    GtkWidget* quit = gtk_button_new_with_mnemonic("_Quit");
    g_signal_connect(reload, "clicked", G_CALLBACK(&WebViewWindow::_on_failure_reload), this);
    g_signal_connect(quit, "clicked", G_CALLBACK(&WebViewWindow::_on_failure_quit), this);
    gtk_container_add(GTK_CONTAINER(buttons), reload);
    gtk_container_add(GTK_CONTAINER(buttons), quit);
    for (GtkWidget* part : {title, text, buttons}) gtk_container_add(GTK_CONTAINER(column), part);
    gtk_container_add(GTK_CONTAINER(_failure), column);

    gtk_overlay_add_overlay(GTK_OVERLAY(_overlay), _failure);
    gtk_widget_show_all(_failure);
    gtk_widget_grab_focus(reload);
}

void WebViewWindow::_remove_failure() {
    if (_failure != nullptr) gtk_widget_destroy(std::exchange(_failure, nullptr));
}

void WebViewWindow::_on_failure_reload(GtkButton*, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    self->_logger->info("The page is loaded again at the user's request");
    self->_page_crashes.clear();
    self->_remove_failure();
    self->_load_now(self->_html);
}

// As the window's close button does.
void WebViewWindow::_on_failure_quit(GtkButton*, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    self->_logger->info("The user quits after the page stopped working");
    self->_end = RunEnd::closed;
    gtk_main_quit();
}

gboolean WebViewWindow::_on_failure_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(self->_window), static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

void WebViewWindow::_retire_bridge() {
    _key = new_bridge_key();
    if (_bridge_script != nullptr) {
        webkit_user_content_manager_remove_script(_content, _bridge_script);
        webkit_user_script_unref(_bridge_script);
        _bridge_script = nullptr;
    }
}

gboolean WebViewWindow::_on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                        gpointer data) {
    trim_context_menu(menu, static_cast<WebViewWindow*>(data)->_developer_tools);
    return webkit_context_menu_get_n_items(menu) == 0;  // no menu rather than an empty one
}

gboolean WebViewWindow::_on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (self->_moving_to && self->_moving_to->x == event->x && self->_moving_to->y == event->y) {
        self->_moving_to.reset();
    }
    return FALSE;
}

void WebViewWindow::_hear_input(GtkWidget* widget) {
    if (_on_input) g_signal_connect(widget, "event", G_CALLBACK(&WebViewWindow::_on_any_event), this);
}

// Emitted for each event a widget gets, before the handler of its kind.
gboolean WebViewWindow::_on_any_event(GtkWidget*, GdkEvent* event, gpointer data) {
    switch (gdk_event_get_event_type(event)) {
        case GDK_KEY_PRESS:
        case GDK_BUTTON_PRESS:
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_TOUCH_BEGIN:
            static_cast<WebViewWindow*>(data)->_on_input();
            break;
        default:
            break;
    }
    return FALSE;  // the event goes on as before
}

gboolean WebViewWindow::_on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WebViewWindow*>(data)->_end = RunEnd::closed;
    gtk_main_quit();
    return TRUE;  // keep the widgets for the destructor
}

gboolean WebViewWindow::_on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        self->_fullscreen_wanted = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    // Full screen, maximised or iconified, the window is no longer where a move put it.
    if ((event->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED)) != 0) {
        self->_moving_to.reset();
    }
    return FALSE;
}

gboolean WebViewWindow::_on_interrupt(gpointer data) {
    static_cast<WebViewWindow*>(data)->_end = RunEnd::interrupted;
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

// What the application holds. Dropped on the owner's thread, it tears the window down at once;
// dropped elsewhere, it refuses further work there and leaves the GTK calls to the owner's
// main loop, which keeps the window alive until then.
class OwnedWindow final : public Window {
public:
    explicit OwnedWindow(WindowOptions options) : _window(std::make_shared<WebViewWindow>(std::move(options))) {}
    ~OwnedWindow() override {
        if (_window->on_owner_thread()) {
            _window->tear_down();
            return;
        }
        _window->close_queues();
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) {
                (*static_cast<std::shared_ptr<WebViewWindow>*>(data))->tear_down();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<WebViewWindow>(std::move(_window)),
            [](gpointer data) { delete static_cast<std::shared_ptr<WebViewWindow>*>(data); });
    }
    OwnedWindow(const OwnedWindow&) = delete;
    OwnedWindow& operator=(const OwnedWindow&) = delete;

    RunEnd run() override { return _window->run(); }
    void quit() override { _window->quit(); }
    void load_html(std::string html) override { _window->load_html(std::move(html)); }
    void uncover() override { _window->uncover(); }
    void resize(int width, int height) override { _window->resize(width, height); }
    void move(int x, int y) override { _window->move(x, y); }
    void move_by(int dx, int dy) override { _window->move_by(dx, dy); }
    Point position() override { return _window->position(); }
    Size size() override { return _window->size(); }
    void minimize() override { _window->minimize(); }
    void toggle_fullscreen() override { _window->toggle_fullscreen(); }
    WindowState state() override { return _window->state(); }
    void present() override { _window->present(); }
    void evaluate_script(std::string script) override { _window->evaluate_script(std::move(script)); }
    std::vector<Size> screens() override { return _window->screens(); }
    Image screenshot() override { return _window->screenshot(); }

private:
    std::shared_ptr<WebViewWindow> _window;
};

}  // namespace

std::unique_ptr<Window> make_webview_window(WindowOptions options) {
    return std::make_unique<OwnedWindow>(std::move(options));
}

}  // namespace brisklore
