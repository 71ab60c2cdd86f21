#include "app/webview/webview_window.hpp"

#include "app/webview/main_thread_queue.hpp"
#include "app/webview/page_bridge.hpp"
#include "veltrane/logging.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdint>
#include <future>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace brisklore {
namespace {

// The address WebKit gives content loaded from a string without a base address.
constexpr std::string_view page_address = "about:blank";

class WebViewWindow final : public Window {
public:
    explicit WebViewWindow(WindowOptions options);
    ~WebViewWindow() override;
    WebViewWindow(const WebViewWindow&) = delete;
    WebViewWindow& operator=(const WebViewWindow&) = delete;

    RunEnd run() override;
    void quit() override;
    void load_html(std::string html) override;
    void resize(int width, int height) override;
    void move(int x, int y) override;
    Point position() override;
    Size size() override;
    void minimize() override;
    void toggle_fullscreen() override;
    WindowState state() override;
    void evaluate_script(std::string script) override;
    std::vector<Size> screens() override;
    Image screenshot() override;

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
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static gboolean on_interrupt(gpointer self);

    const std::thread::id owner_ = std::this_thread::get_id();
    const std::shared_ptr<MainThreadQueue> queue_ = std::make_shared<MainThreadQueue>();
    const std::shared_ptr<spdlog::logger> logger_;
    BridgeOperations operations_;

    // Main thread only from here on.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitUserScript* bridge_script_ = nullptr;
    std::string key_;  // of the current load; only its bridge script holds it
    bool load_pending_ = false;
    bool fullscreen_wanted_ = false;
    std::uint64_t last_call_ = 0;
    std::unordered_map<std::uint64_t, PendingReply> replies_;
    bool ran_ = false;
    bool quit_before_run_ = false;
    RunEnd end_ = RunEnd::quit;
};

WebViewWindow::WebViewWindow(WindowOptions options)
    : logger_(options.logger ? options.logger : veltrane::make_logger("brisklore")),
      operations_(std::move(options.operations)) {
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

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", gboolean(options.developer_tools), "javascript-can-open-windows-automatically",
        FALSE, "hardware-acceleration-policy",
        options.hardware_acceleration == HardwareAcceleration::always ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings", settings,
                                         "default-content-security-policy", page_content_security_policy, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebViewWindow::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&WebViewWindow::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebViewWindow::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    gtk_window_set_decorated(GTK_WINDOW(window_), !options.frameless);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebViewWindow::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebViewWindow::on_window_state), this);

    load_now(options.html);
}

WebViewWindow::~WebViewWindow() {
    queue_->close();
    release_replies();
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    if (bridge_script_ != nullptr) webkit_user_script_unref(bridge_script_);
    g_object_unref(content_);
}

template <class Work>
std::invoke_result_t<Work&> WebViewWindow::on_main(Work work) {
    using Result = std::invoke_result_t<Work&>;
    if (std::this_thread::get_id() == owner_) return work();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    auto result = task->get_future();
    queue_->post([task] { (*task)(); });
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
    queue_->close();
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
    on_main_later([this, html = std::move(html)] { load_now(html); });
}

void WebViewWindow::load_now(const std::string& html) {
    // A new key for each load: calls still coming from the page being replaced are refused.
    key_ = new_bridge_key();
    if (bridge_script_ != nullptr) {
        webkit_user_content_manager_remove_script(content_, bridge_script_);
        webkit_user_script_unref(bridge_script_);
    }
    bridge_script_ = webkit_user_script_new_for_world(bridge_world_script(key_).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world_name,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, bridge_script_);
    load_pending_ = true;
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void WebViewWindow::resize(int width, int height) {
    on_main_later([this, width, height] { gtk_window_resize(GTK_WINDOW(window_), width, height); });
}

void WebViewWindow::move(int x, int y) {
    on_main_later([this, x, y] { gtk_window_move(GTK_WINDOW(window_), x, y); });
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
    on_main_later([this, script = std::move(script)] {
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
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

Image WebViewWindow::screenshot() {
    return on_main([this] {
        GdkWindow* window = gtk_widget_get_window(window_);
        if (window == nullptr || !gtk_widget_get_visible(window_)) throw std::runtime_error("the window is not shown");
        Image image{gdk_window_get_width(window), gdk_window_get_height(window), {}};
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, image.width, image.height);
        if (pixbuf == nullptr) throw std::runtime_error("the window's pixels cannot be read");
        const int channels = gdk_pixbuf_get_n_channels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
        image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
        for (int y = 0; y < image.height; ++y) {
            const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
            for (int x = 0; x < image.width; ++x) {
                image.rgb.insert(image.rgb.end(), row + x * channels, row + x * channels + 3);
            }
        }
        g_object_unref(pixbuf);
        return image;
    });
}

bool WebViewWindow::allows_navigation(std::string_view address) const {
    if (address == "about:srcdoc") return true;  // an iframe's inline content
    if (address == page_address) return load_pending_;
    return address.starts_with(page_address) && address[page_address.size()] == '#';  // a jump within the page
}

gboolean WebViewWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    BridgeCall call;
    try {
        if (!jsc_value_is_string(message)) throw BridgeRefused("not a bridge message");
        gchar* text = jsc_value_to_string(message);
        const std::string message_text(text);
        g_free(text);
        call = read_bridge_call(message_text, self->key_);
    } catch (const BridgeRefused& e) {
        self->logger_->warn("Refused a bridge call: {}", e.what());
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    self->start_call(std::move(call), reply, message);
    return TRUE;
}

void WebViewWindow::start_call(BridgeCall call, WebKitScriptMessageReply* reply, JSCValue* message) {
    const auto found = operations_.find(call.name);
    if (found == operations_.end()) {
        webkit_script_message_reply_return_error_message(reply, ("unknown operation: " + call.name).c_str());
        return;
    }
    const auto id = ++last_call_;
    replies_[id] = {webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    auto worker = [queue = queue_, operation = found->second, args = std::move(call.args), id, this] {
        bool ok = true;
        std::string payload;
        try {
            payload = veltrane::to_json_text(operation(args));
        } catch (const std::exception& e) {
            ok = false;
            payload = e.what();
        } catch (...) {
            ok = false;
            payload = "unknown error";
        }
        try {
            // Once the window is closed its replies are gone, and so is `this`.
            queue->post([this, id, ok, payload = std::move(payload)] { answer(id, ok, payload); });
        } catch (const WindowClosed&) {
        }
    };
    try {
        std::thread(std::move(worker)).detach();
    } catch (const std::system_error& e) {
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

gboolean WebViewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebViewWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const std::string_view address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->allows_navigation(address)) {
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

void WebViewWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebViewWindow*>(data)->load_pending_ = false;
}

gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WebViewWindow*>(data)->end_ = RunEnd::closed;
    gtk_main_quit();
    return TRUE;  // keep the widgets for the destructor
}

gboolean WebViewWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        static_cast<WebViewWindow*>(data)->fullscreen_wanted_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    return FALSE;
}

gboolean WebViewWindow::on_interrupt(gpointer data) {
    static_cast<WebViewWindow*>(data)->end_ = RunEnd::interrupted;
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

}  // namespace

std::unique_ptr<Window> make_webview_window(WindowOptions options) {
    return std::make_unique<WebViewWindow>(std::move(options));
}

}  // namespace brisklore
