#include "app/webview/webview_window.hpp"

#include "app/webview/context_menu.hpp"
#include "app/webview/main_thread_queue.hpp"
#include "app/webview/outside_page.hpp"
#include "app/webview/page_bridge.hpp"
#include "veltrane/logging.hpp"

#include <glib-unix.h>
#include <openssl/crypto.h>
#include <gtk/gtk.h>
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
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("cannot hold a closed port for the web view's proxy");
        }
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The web process's memory budget. By default the engine judges its memory against the whole
// machine's and keeps what it has allocated until the machine runs short: on a page that runs
// for days and renews its feeds ten times a second, that is a heap that only grows. With a
// budget of its own it collects and drops its caches whenever it passes a share of it, checked
// every few seconds; it is never ended for going over.
WebKitMemoryPressureSettings* make_web_memory_settings() {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(memory, 120);             // MB
    webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);  // caches dropped
    webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);       // everything it can
    webkit_memory_pressure_settings_set_kill_threshold(memory, 0);            // never ended
    webkit_memory_pressure_settings_set_poll_interval(memory, 10);            // seconds
    return memory;
}

// The web views' engine: an ephemeral session (nothing kept on disk) whose every request goes
// to the closed port. No page of ours needs the network.
WebKitWebContext* make_offline_context(const ClosedPort& port) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(port.proxy().c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    WebKitMemoryPressureSettings* memory = make_web_memory_settings();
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

// The bridge calls in flight, shared with the worker threads that run them.
struct BridgeCalls {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;  // worker threads
    std::deque<std::function<void()>> waiting;
    bool closed = false;  // the loop has ended: nothing starts any more

    // Drops the calls not yet started; their pages are answered by whoever holds the replies.
    void close() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex);
        closed = true;
        dropped.swap(waiting);
    }
};

// Runs on a worker thread: the first call, then waiting ones while there are any.
void work_through(const std::shared_ptr<BridgeCalls>& calls, std::function<void()> call) {
    while (call) {
        call();
        std::lock_guard lock(calls->mutex);
        call = nullptr;
        if (!calls->closed && !calls->waiting.empty()) {
            call = std::move(calls->waiting.front());
            calls->waiting.pop_front();
        } else {
            --calls->running;
            calls->idle.notify_all();
        }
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
    void resize(int width, int height) override;
    void move(int x, int y) override;
    void move_by(int dx, int dy) override;
    Point position() override;
    Size size() override;
    void minimize() override;
    void toggle_fullscreen() override;
    WindowState state() override;
    void evaluate_script(std::string script) override;
    std::vector<Size> screens() override;
    Image screenshot() override;
    bool wait_for_calls(std::chrono::milliseconds limit) override;

    bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }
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
    std::invoke_result_t<Work&> on_main(Work work);
    // Runs the work on the main thread; returns at once unless called there.
    template <class Work>
    void on_main_later(Work work);

    void load_now(const std::string& html);
    void window_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* message);
    void show_outside(const std::string& html, GdkRectangle area);
    void place_outside(GdkRectangle area);
    void close_outside();
    // Loads the page waiting in next_html_, or else `html`.
    void load_next_or(const std::string& html);
    void evaluate_now(const std::string& script);
    void move_now(Point to);
    void retire_bridge();
    bool allows_navigation(std::string_view address) const;
    void start_call(BridgeCall call, WebKitScriptMessageReply* reply, JSCValue* message);
    void answer(std::uint64_t id, bool ok, const std::string& payload);
    void release_replies();

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static gboolean on_outside_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_interrupt(gpointer self);

    const std::thread::id owner_ = std::this_thread::get_id();
    const std::shared_ptr<MainThreadQueue> queue_ = std::make_shared<MainThreadQueue>();
    const std::shared_ptr<BridgeCalls> calls_ = std::make_shared<BridgeCalls>();
    const std::shared_ptr<spdlog::logger> logger_;
    BridgeOperations operations_;
    const std::size_t bridge_threads_;
    const std::size_t bridge_waiting_calls_;
    const bool developer_tools_;
    const HardwareAcceleration hardware_acceleration_;
    const ClosedPort closed_port_;

    // Main thread only from here on.
    GtkWidget* window_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    GtkWidget* overlay_ = nullptr;  // our page, and over it the outside view where the page asks
    WebKitWebView* view_ = nullptr;
    // Outside HTML in a view of its own: its own web process, so that a page that hangs or
    // crashes takes only its own area; no bridge; the same offline session.
    WebKitWebView* outside_ = nullptr;
    GdkRectangle outside_area_{};
    int reloads_after_crash_ = 0;  // in a row, since the last page the application loaded
    WebKitUserContentManager* content_ = nullptr;
    WebKitUserScript* bridge_script_ = nullptr;
    std::string key_;  // of the current load; only its bridge script holds it
    std::string html_;  // of the current load
    // One load of ours runs at a time, so that every top-frame load event belongs to it or to a
    // foreign load: a newer page waits in next_html_ (only the newest) until the running load
    // has finished. Overlapping loads cannot be told apart by their events: the first one's
    // commit, arriving late, would make the second look foreign.
    bool awaiting_commit_ = false;  // ours has been started and not committed: only it may start
    bool load_running_ = false;     // ours has been started and not finished
    std::optional<std::string> next_html_;
    bool foreign_load_ = false;  // a top-frame load that we did not start runs
    // From a load of ours until it has finished, scripts to evaluate wait here, in order, so
    // that they run in the page being loaded rather than the one it replaces.
    bool page_loading_ = false;
    std::vector<std::string> scripts_after_load_;
    // Where the last move asked the window to be, until the window manager reports it there.
    std::optional<Point> moving_to_;
    bool fullscreen_wanted_ = false;
    std::uint64_t last_call_ = 0;
    std::unordered_map<std::uint64_t, PendingReply> replies_;
    bool ran_ = false;
    bool torn_down_ = false;
    bool quit_before_run_ = false;
    RunEnd end_ = RunEnd::quit;
};

WebViewWindow::WebViewWindow(WindowOptions options)
    : logger_(options.logger ? options.logger : veltrane::make_logger("brisklore")),
      operations_(std::move(options.operations)),
      bridge_threads_(std::max<std::size_t>(options.bridge_threads, 1)),
      bridge_waiting_calls_(options.bridge_waiting_calls),
      developer_tools_(options.developer_tools),
      hardware_acceleration_(options.hardware_acceleration) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display to open the window on");

    content_ = webkit_user_content_manager_new();
    std::vector<std::string> names;
    for (const auto& entry : operations_) names.push_back(entry.first);
    WebKitUserScript* page_script =
        webkit_user_script_new(page_world_script(names).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, page_script);
    webkit_user_script_unref(page_script);
    const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebViewWindow::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge_handler_name,
                                                                                bridge_world_name)) {
        g_object_unref(content_);
        throw std::runtime_error("cannot register the page bridge");
    }

    context_ = make_offline_context(closed_port_);
    WebKitSettings* settings = make_view_settings(developer_tools_, hardware_acceleration_);
    // No default policy for the view: the engine would ignore the pages' own (load_now puts ours
    // into each page instead).
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebViewWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebViewWindow::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebViewWindow::on_load_changed), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&WebViewWindow::on_context_menu), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebViewWindow::on_web_process_terminated), this);

    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(&WebViewWindow::on_outside_position), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    gtk_window_set_decorated(GTK_WINDOW(window_), !options.frameless);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebViewWindow::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebViewWindow::on_window_state), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&WebViewWindow::on_configure), this);

    load_now(options.html);
}

void WebViewWindow::close_queues() {
    queue_->close();
    calls_->close();
}

void WebViewWindow::tear_down() {
    if (torn_down_) return;
    torn_down_ = true;
    close_queues();
    release_replies();
    close_outside();
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(overlay_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    if (bridge_script_ != nullptr) webkit_user_script_unref(bridge_script_);
    g_object_unref(content_);
    g_object_unref(context_);
}

template <class Work>
std::invoke_result_t<Work&> WebViewWindow::on_main(Work work) {
    using Result = std::invoke_result_t<Work&>;
    if (std::this_thread::get_id() == owner_) return work();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    auto result = task->get_future();
    // The queue holds the only reference: work dropped unrun breaks the promise.
    queue_->post([task = std::move(task)] { (*task)(); });
    try {
        return result.get();
    } catch (const std::future_error&) {  // dropped unrun when the loop ended
        throw WindowClosed();
    }
}

template <class Work>
void WebViewWindow::on_main_later(Work work) {
    if (std::this_thread::get_id() == owner_) {
        work();
    } else {
        queue_->post(std::move(work));
    }
}

RunEnd WebViewWindow::run() {
    if (std::this_thread::get_id() != owner_) throw std::logic_error("the window runs on the thread that made it");
    if (ran_) throw std::logic_error("the window has already run");
    ran_ = true;
    const guint interrupt = g_unix_signal_add(SIGINT, &WebViewWindow::on_interrupt, this);
    gtk_widget_show_all(window_);
    if (!quit_before_run_) gtk_main();
    g_source_remove(interrupt);
    gtk_widget_hide(window_);
    close_queues();
    release_replies();
    return end_;
}

void WebViewWindow::quit() {
    on_main_later([this] {
        end_ = RunEnd::quit;
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        } else {
            quit_before_run_ = true;
        }
    });
}

void WebViewWindow::load_html(std::string html) {
    on_main_later([this, html = std::move(html)]() mutable {
        reloads_after_crash_ = 0;
        if (!load_running_) {
            load_now(html);
            return;
        }
        // Calls from the page being replaced are refused from now on, as for a load at once.
        retire_bridge();
        page_loading_ = true;
        next_html_ = std::move(html);
    });
}

void WebViewWindow::load_next_or(const std::string& html) {
    if (next_html_) {
        const std::string next = std::move(*next_html_);
        next_html_.reset();
        load_now(next);
    } else {
        load_now(html);
    }
}

void WebViewWindow::load_now(const std::string& html) {
    // A new key for each load: calls still coming from the page being replaced are refused.
    retire_bridge();
    close_outside();
    bridge_script_ = webkit_user_script_new_for_world(bridge_world_script(key_).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world_name,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, bridge_script_);
    awaiting_commit_ = true;
    load_running_ = true;
    page_loading_ = true;
    if (&html != &html_) html_ = with_content_security_policy(html);
    webkit_web_view_load_html(view_, html_.c_str(), nullptr);
}

void WebViewWindow::resize(int width, int height) {
    on_main_later([this, width, height] { gtk_window_resize(GTK_WINDOW(window_), width, height); });
}

void WebViewWindow::move(int x, int y) {
    on_main_later([this, x, y] { move_now({x, y}); });
}

void WebViewWindow::move_by(int dx, int dy) {
    on_main_later([this, dx, dy] {
        Point from;
        if (moving_to_) {
            from = *moving_to_;
        } else {
            gtk_window_get_position(GTK_WINDOW(window_), &from.x, &from.y);
        }
        move_now({from.x + dx, from.y + dy});
    });
}

void WebViewWindow::move_now(Point to) {
    moving_to_ = to;
    gtk_window_move(GTK_WINDOW(window_), to.x, to.y);
}

Point WebViewWindow::position() {
    return on_main([this] {
        Point p;
        gtk_window_get_position(GTK_WINDOW(window_), &p.x, &p.y);
        return p;
    });
}

Size WebViewWindow::size() {
    return on_main([this] {
        Size s;
        gtk_window_get_size(GTK_WINDOW(window_), &s.width, &s.height);
        return s;
    });
}

void WebViewWindow::minimize() {
    on_main_later([this] { gtk_window_iconify(GTK_WINDOW(window_)); });
}

void WebViewWindow::toggle_fullscreen() {
    // Toggles what was last asked for, not what the window manager has applied yet, so that
    // two quick toggles cancel out.
    on_main_later([this] {
        fullscreen_wanted_ = !fullscreen_wanted_;
        if (fullscreen_wanted_) {
            gtk_window_fullscreen(GTK_WINDOW(window_));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(window_));
        }
    });
}

WindowState WebViewWindow::state() {
    return on_main([this] {
        GdkWindow* window = gtk_widget_get_window(window_);
        const GdkWindowState state = window != nullptr ? gdk_window_get_state(window) : GdkWindowState(0);
        return WindowState{(state & GDK_WINDOW_STATE_ICONIFIED) != 0, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0};
    });
}

void WebViewWindow::evaluate_script(std::string script) {
    on_main_later([this, script = std::move(script)]() mutable {
        if (page_loading_) {
            scripts_after_load_.push_back(std::move(script));
            return;
        }
        evaluate_now(script);
    });
}

void WebViewWindow::evaluate_now(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

std::vector<Size> WebViewWindow::screens() {
    return on_main([] {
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
    return on_main([this] {
        if (!gtk_widget_get_visible(window_) || gtk_widget_get_window(window_) == nullptr) {
            throw std::runtime_error("the window is not shown");
        }
        Image image{gtk_widget_get_allocated_width(window_), gtk_widget_get_allocated_height(window_), {}};
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.width, image.height);
        cairo_t* context = cairo_create(surface);
        gtk_widget_draw(window_, context);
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

bool WebViewWindow::wait_for_calls(std::chrono::milliseconds limit) {
    std::unique_lock lock(calls_->mutex);
    return calls_->idle.wait_for(lock, limit, [&] { return calls_->running == 0; });
}

// Decides for every frame; the top frame's loads are checked once more in on_load_changed,
// since the decision does not tell which frame navigates.
bool WebViewWindow::allows_navigation(std::string_view address) const {
    if (address == "about:srcdoc") return true;  // an iframe's inline content
    if (address == page_address) return awaiting_commit_;
    return address.starts_with(page_address) && address[page_address.size()] == '#';  // a jump within the page
}

gboolean WebViewWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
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
            call = read_bridge_call(message_text, self->key_);
        } catch (...) {
            OPENSSL_cleanse(message_text.data(), message_text.size());
            throw;
        }
        OPENSSL_cleanse(message_text.data(), message_text.size());
    } catch (const BridgeRefused& e) {
        self->logger_->warn("Refused a bridge call: {}", e.what());
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    if (call.name.starts_with(window_call_prefix)) {
        self->window_call(call, reply, message);
    } else {
        self->start_call(std::move(call), reply, message);
    }
    return TRUE;
}

// The page says where outside HTML goes, in its own pixels: window.show_outside(html, x, y,
// width, height), window.place_outside(x, y, width, height) as the area moves, and
// window.close_outside(). Answered at once, in the order the page made them.
void WebViewWindow::window_call(const BridgeCall& call, WebKitScriptMessageReply* reply, JSCValue* message) {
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
    try {
        const auto expect = [&](bool fits) {
            if (!fits) throw std::invalid_argument("arguments");
        };
        if (call.name == "window.show_outside") {
            expect(call.args.size() == 5 && call.args[0].is_string());
            show_outside(call.args[0].get_ref<const std::string&>(), area_at(1));
        } else if (call.name == "window.place_outside") {
            expect(call.args.size() == 4);
            place_outside(area_at(0));
        } else if (call.name == "window.close_outside") {
            expect(call.args.empty());
            close_outside();
        } else {
            webkit_script_message_reply_return_error_message(reply, ("unknown operation: " + call.name).c_str());
            return;
        }
    } catch (const std::exception&) {
        webkit_script_message_reply_return_error_message(reply, ("bad arguments for " + call.name).c_str());
        return;
    }
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "null");
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

void WebViewWindow::show_outside(const std::string& html, GdkRectangle area) {
    close_outside();
    WebKitSettings* settings = make_view_settings(false, hardware_acceleration_);
    outside_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, nullptr));
    g_object_unref(settings);
    g_signal_connect(outside_, "decide-policy", G_CALLBACK(&WebViewWindow::on_decide_policy), this);
    g_signal_connect(outside_, "create", G_CALLBACK(&WebViewWindow::on_create), this);
    g_signal_connect(outside_, "context-menu", G_CALLBACK(&WebViewWindow::on_context_menu), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(outside_));
    place_outside(area);
    logger_->info("Showing outside content ({} characters)", html.size());
    webkit_web_view_load_html(outside_, outside_document(html).c_str(), nullptr);
}

void WebViewWindow::place_outside(GdkRectangle area) {
    if (outside_ == nullptr) return;
    outside_area_ = area;
    if (area.width > 0 && area.height > 0) {
        gtk_widget_show(GTK_WIDGET(outside_));
        gtk_widget_queue_resize(overlay_);
    } else {
        gtk_widget_hide(GTK_WIDGET(outside_));  // the page hid the area
    }
}

void WebViewWindow::close_outside() {
    if (outside_ == nullptr) return;
    WebKitWebView* outside = std::exchange(outside_, nullptr);
    g_signal_handlers_disconnect_by_data(outside, this);
    // A page that hangs would keep its process busy for as long as the process lives.
    webkit_web_view_terminate_web_process(outside);
    gtk_widget_destroy(GTK_WIDGET(outside));
}

gboolean WebViewWindow::on_outside_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (self->outside_ == nullptr || child != GTK_WIDGET(self->outside_)) return FALSE;
    *allocation = self->outside_area_;
    return TRUE;
}

void WebViewWindow::start_call(BridgeCall call, WebKitScriptMessageReply* reply, JSCValue* message) {
    const auto found = operations_.find(call.name);
    if (found == operations_.end()) {
        webkit_script_message_reply_return_error_message(reply, ("unknown operation: " + call.name).c_str());
        return;
    }
    const auto id = ++last_call_;
    // The arguments and the answer may hold a password or a phrase: both are wiped once done.
    auto work = [queue = queue_, operation = found->second, args = std::move(call.args), id, this]() mutable {
        bool ok = true;
        std::string payload;
        try {
            veltrane::Json result = operation(args);
            payload = veltrane::to_json_text(result);
            veltrane::wipe_texts(result);
        } catch (const std::exception& e) {
            ok = false;
            payload = e.what();
        } catch (...) {
            ok = false;
            payload = "unknown error";
        }
        veltrane::wipe_texts(args);
        try {
            // Once the window is closed its replies are gone, and so may be `this`.
            queue->post([this, id, ok, payload = std::move(payload)]() mutable {
                answer(id, ok, payload);
                OPENSSL_cleanse(payload.data(), payload.size());
            });
        } catch (const WindowClosed&) {
        }
    };
    {
        std::lock_guard lock(calls_->mutex);
        if (calls_->closed) {
            logger_->warn("Refused a bridge call to {}: {}", call.name, WindowClosed().what());
            webkit_script_message_reply_return_error_message(reply, WindowClosed().what());
            return;
        }
        if (calls_->running >= bridge_threads_) {
            if (calls_->waiting.size() >= bridge_waiting_calls_) {
                logger_->warn("Refused a bridge call to {}: too many bridge calls at once", call.name);
                webkit_script_message_reply_return_error_message(reply, "too many bridge calls at once");
                return;
            }
            replies_[id] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
            calls_->waiting.emplace_back(std::move(work));
            return;
        }
        ++calls_->running;
    }
    replies_[id] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    try {
        std::thread([calls = calls_, work = std::move(work)]() mutable { work_through(calls, std::move(work)); }).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard lock(calls_->mutex);
            --calls_->running;
            calls_->idle.notify_all();
        }
        answer(id, false, e.what());
    }
}

void WebViewWindow::answer(std::uint64_t id, bool ok, const std::string& payload) {
    const auto found = replies_.find(id);
    if (found == replies_.end()) return;
    const PendingReply pending = found->second;
    replies_.erase(found);
    if (ok) {
        JSCValue* value = jsc_value_new_string(pending.context, payload.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending.reply, payload.c_str());
    }
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
}

void WebViewWindow::release_replies() {
    while (!replies_.empty()) answer(replies_.begin()->first, false, WindowClosed().what());
}

gboolean WebViewWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The outside view holds our document and its sandboxed frame, and goes nowhere else.
    const bool allowed = view == self->view_ ? self->allows_navigation(address)
                                             : address == "about:srcdoc" || address.starts_with(page_address);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed) {
        webkit_policy_decision_use(decision);
    } else {
        self->logger_->warn("Refused navigation to {}", address);
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

GtkWidget* WebViewWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    self->logger_->warn("Refused a new window for {}", webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

// Only the top frame's loads come here. The navigation decision cannot tell the top frame from
// an inline frame (both go to about:srcdoc), so a top-frame load that we did not start (the
// page, or a frame allowed to, sends the top frame elsewhere) is caught here: its bridge is
// retired at once, so that the other document never holds a live one, and our page is loaded
// again under a new key.
void WebViewWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            if (self->awaiting_commit_) return;
            self->logger_->warn("Refused a load of the page's own; the page is loaded again");
            self->foreign_load_ = true;
            self->retire_bridge();
            return;
        case WEBKIT_LOAD_COMMITTED:
            if (!self->foreign_load_) self->awaiting_commit_ = false;
            return;
        case WEBKIT_LOAD_FINISHED:  // also after a load that failed, committed or not
            self->awaiting_commit_ = false;
            self->load_running_ = false;
            if (self->foreign_load_) {
                self->foreign_load_ = false;
                self->load_next_or(self->html_);
                return;
            }
            // A newer page of ours waited for this load: the scripts are kept for it.
            if (self->next_html_) {
                self->load_next_or(self->html_);
                return;
            }
            self->page_loading_ = false;
            for (const auto& script : std::exchange(self->scripts_after_load_, {})) self->evaluate_now(script);
            return;
        default:
            return;
    }
}

// A page of ours whose web process ended would leave the window blank: it is loaded again, in a
// new process. A page that ends its process each time is given up after a few tries.
void WebViewWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    constexpr int most_reloads = 3;
    if (self->reloads_after_crash_ >= most_reloads) {
        self->logger_->error("The page's web process ended ({}) again; the page is not loaded again", termination_text(reason));
        return;
    }
    ++self->reloads_after_crash_;
    self->logger_->warn("The page's web process ended ({}); the page is loaded again", termination_text(reason));
    self->load_now(self->html_);
}

void WebViewWindow::retire_bridge() {
    key_ = new_bridge_key();
    if (bridge_script_ != nullptr) {
        webkit_user_content_manager_remove_script(content_, bridge_script_);
        webkit_user_script_unref(bridge_script_);
        bridge_script_ = nullptr;
    }
}

gboolean WebViewWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                        gpointer data) {
    trim_context_menu(menu, static_cast<WebViewWindow*>(data)->developer_tools_);
    return webkit_context_menu_get_n_items(menu) == 0;  // no menu rather than an empty one
}

gboolean WebViewWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (self->moving_to_ && self->moving_to_->x == event->x && self->moving_to_->y == event->y) {
        self->moving_to_.reset();
    }
    return FALSE;
}

gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WebViewWindow*>(data)->end_ = RunEnd::closed;
    gtk_main_quit();
    return TRUE;  // keep the widgets for the destructor
}

gboolean WebViewWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        self->fullscreen_wanted_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    // Full screen, maximised or iconified, the window is no longer where a move put it.
    if ((event->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED)) != 0) {
        self->moving_to_.reset();
    }
    return FALSE;
}

gboolean WebViewWindow::on_interrupt(gpointer data) {
    static_cast<WebViewWindow*>(data)->end_ = RunEnd::interrupted;
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

// What the application holds. Dropped on the owner's thread, it tears the window down at once;
// dropped elsewhere, it refuses further work there and leaves the GTK calls to the owner's
// main loop, which keeps the window alive until then.
class OwnedWindow final : public Window {
public:
    explicit OwnedWindow(WindowOptions options) : window_(std::make_shared<WebViewWindow>(std::move(options))) {}
    ~OwnedWindow() override {
        if (window_->on_owner_thread()) {
            window_->tear_down();
            return;
        }
        window_->close_queues();
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) {
                (*static_cast<std::shared_ptr<WebViewWindow>*>(data))->tear_down();
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<WebViewWindow>(std::move(window_)),
            [](gpointer data) { delete static_cast<std::shared_ptr<WebViewWindow>*>(data); });
    }
    OwnedWindow(const OwnedWindow&) = delete;
    OwnedWindow& operator=(const OwnedWindow&) = delete;

    RunEnd run() override { return window_->run(); }
    void quit() override { window_->quit(); }
    void load_html(std::string html) override { window_->load_html(std::move(html)); }
    void resize(int width, int height) override { window_->resize(width, height); }
    void move(int x, int y) override { window_->move(x, y); }
    void move_by(int dx, int dy) override { window_->move_by(dx, dy); }
    Point position() override { return window_->position(); }
    Size size() override { return window_->size(); }
    void minimize() override { window_->minimize(); }
    void toggle_fullscreen() override { window_->toggle_fullscreen(); }
    WindowState state() override { return window_->state(); }
    void evaluate_script(std::string script) override { window_->evaluate_script(std::move(script)); }
    std::vector<Size> screens() override { return window_->screens(); }
    Image screenshot() override { return window_->screenshot(); }
    bool wait_for_calls(std::chrono::milliseconds limit) override { return window_->wait_for_calls(limit); }

private:
    std::shared_ptr<WebViewWindow> window_;
};

}  // namespace

std::unique_ptr<Window> make_webview_window(WindowOptions options) {
    return std::make_unique<OwnedWindow>(std::move(options));
}

}  // namespace brisklore
