/*
 * Keeps the program to one instance per user and shows desktop notifications of cell messages.
 * claim() first tries to own the application id on the session bus. If that fails, it falls back
 * to a lock and a socket in the runtime folder. Either way a later start makes the first one
 * present its window. A notification passes from notify_cell_message, on any thread, to
 * notify_on_main on the main loop, then through two asynchronous D-Bus calls: GetCapabilities,
 * then Notify. The shared State rides along in each PendingNotification, so it outlives the
 * session while replies are still pending. The `shown` map is touched only on the main thread. It
 * ties the service's notification ids back to message ids for ActionInvoked.
 */
#include "app/runtime/desktop_session.hpp"

#include "app/app_log.hpp"
#include "app/runtime/app_context.hpp"
#include "app/webview/page_callback.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

namespace brisklore {

namespace fs = std::filesystem;

namespace {

constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";

// A later start waits this long at most for the first to listen on its socket (it holds the
// lock from before it listens).
constexpr auto ask_first_limit = std::chrono::seconds(5);


// g_markup_escape_text returns a newly allocated copy, which is freed once it has been copied into
// the std::string.
std::string escaped_markup(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = escaped;
    g_free(escaped);
    return out;
}

}  // namespace

NotificationText notification_text(const KeptCellMessage& message, const std::string& sender_operator,
                                   NotificationContent content, bool markup) {
    // With content `nothing`, or with neither a claimed nor an authenticated sender, only a
    // generic summary and an empty body are sent.
    if (content == NotificationContent::nothing || (message.from_cell_id.empty() && !message.sender)) {
        return {"New message", {}};
    }
    NotificationText text;
    // With an authenticated sender "c1", operator "op" and claimed sender "c2", the summary
    // becomes "c1 · op (claims to be from c2)". With claimed sender "c1" the parenthesis is left
    // out.
    if (message.sender) {
        text.summary = *message.sender;
        if (!sender_operator.empty()) text.summary += " \u00b7 " + sender_operator;
        if (!message.from_cell_id.empty() && message.from_cell_id != *message.sender) {
            text.summary += " (claims to be from " + message.from_cell_id + ")";
        }
    } else {
        // Only what the sealed payload says, which anyone could have written.
        text.summary = message.from_cell_id + " (not verified)";
    }
    // The body is filled only for sender_and_text, so with sender_only it stays empty.
    if (content == NotificationContent::sender_and_text) {
        text.body = markup ? escaped_markup(message.message) : message.message;
    }
    return text;
}

struct DesktopSession::State {
    explicit State(AppContext& context) : context(context) {}

    AppContext& context;
    GApplication* application = nullptr;
    // The connection is owned by the application and is not referenced here, so the State does not
    // unref it.
    GDBusConnection* bus = nullptr;  // the application's, or null without a session bus
    guint action_subscription = 0;
    int lock_fd = -1;
    int listen_fd = -1;
    guint listen_source = 0;
    fs::path socket_path;
    std::atomic<bool> warned{false};
    // Filled by on_notified and emptied by on_action_invoked as each notification's action comes
    // in.
    std::map<std::uint32_t, veltrane::Json> shown;  // notification id -> message id; main thread

    // The signal is unsubscribed before the application is released, because `bus` is the
    // application's own connection. The socket file is unlinked only by the process that bound it.
    // Closing lock_fd releases the flock for the next start.
    ~State() {
        if (action_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, action_subscription);
        if (application != nullptr) g_object_unref(application);
        if (listen_source != 0) g_source_remove(listen_source);
        if (listen_fd >= 0) {
            ::close(listen_fd);
            ::unlink(socket_path.c_str());
        }
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void warn_once(const std::string& reason) {
        // exchange makes the warning appear once even when replies fail on several calls.
        if (warned.exchange(true)) return;
        app_log().warn("No desktop notification service ({}); cell messages are not shown as notifications", reason);
    }

    // The window, brought to the front; on the main thread.
    void present_window() {
        // Exceptions from window() or present() are swallowed so that a closing window does not
        // escape into a GLib callback.
        try {
            if (auto window = context.window()) window->present();
        } catch (const std::exception&) {  // the window is going
        }
    }
};

namespace {

using State = DesktopSession::State;

// ---- One instance without a session bus: the lock and the socket in the runtime folder ----

fs::path runtime_folder() {
    // The per-user runtime folder, shared by all starts of the same user, so they meet at the same
    // lock.
    return fs::path(g_get_user_runtime_dir()) / "brisklore";
}

sockaddr_un socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path also needs room for the terminating NUL, so a path exactly as long as sun_path is
    // rejected too.
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("the runtime folder's path is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A later start: connects to the first's socket, which is all the asking there is.
bool ask_first_to_present(const fs::path& path) {
    const sockaddr_un address = socket_address(path);
    const auto until = std::chrono::steady_clock::now() + ask_first_limit;
    for (;;) {
        // A new socket is made each try, because a socket whose connect failed cannot be reused
        // portably. The connection is closed at once, since connecting is the whole message.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

gboolean on_present_request(gint fd, GIOCondition, gpointer data) {
    // The listening socket is non-blocking, so accept4 fails instead of blocking when the peer has
    // already gone. Returning G_SOURCE_CONTINUE keeps the watch for later starts.
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer >= 0) {
        ::close(peer);
        app_log().info("Another start of the program asked for the window");
        static_cast<State*>(data)->present_window();
    }
    return G_SOURCE_CONTINUE;
}

// True when this process is the first; false when another holds the lock (it was asked).
bool claim_in_runtime_folder(State& state) {
    const fs::path folder = runtime_folder();
    // The folder is created with 0700 so that only this user can reach the lock and the socket. An
    // existing folder is accepted as it is.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + folder.string() + ": " + std::strerror(errno));
    }
    const fs::path lock_path = folder / "instance.lock";
    // O_NOFOLLOW refuses a symbolic link at the lock's path.
    state.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (state.lock_fd < 0) throw std::runtime_error("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    state.socket_path = folder / "instance.socket";
    // The lock is not blocking. EWOULDBLOCK means another process holds it; any other error is a
    // real failure.
    if (::flock(state.lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) throw std::runtime_error("cannot lock " + lock_path.string() + ": " + std::strerror(errno));
        if (!ask_first_to_present(state.socket_path)) app_log().warn("The running program did not answer");
        return false;
    }
    // The lock is ours: a socket left there belongs to a run that is over.
    ::unlink(state.socket_path.c_str());
    const sockaddr_un address = socket_address(state.socket_path);
    state.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // On any failure here this process still holds the lock and stays the one instance; only
    // presenting on request is lost.
    if (state.listen_fd < 0 || ::bind(state.listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state.listen_fd, 8) != 0) {
        app_log().warn("Other starts cannot reach this one: {}", std::strerror(errno));
        return true;
    }
    state.listen_source = g_unix_fd_add(state.listen_fd, G_IO_IN, &on_present_request, &state);
    return true;
}

// ---- Notifications ----

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
    auto* state = static_cast<State*>(data);
    // Parameters of another shape are ignored before g_variant_get, which would otherwise fail on
    // them.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    std::uint32_t id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the string from `parameters`, so `action` is valid only during this call.
    g_variant_get(parameters, "(u&s)", &id, &action);
    const auto found = state->shown.find(id);
    if (found == state->shown.end()) return;
    const veltrane::Json message_id = found->second;
    // The entry is erased for any action of a notification we showed. Only the "default" action
    // (clicking the notification) goes on to open the message.
    state->shown.erase(found);
    if (std::strcmp(action, "default") != 0) return;
    state->present_window();
    try {
        if (auto window = state->context.window()) {
            // The message id is passed to the page as a JSON text literal so that the page can
            // open that message.
            push_page_callback(*window, "onNotificationActivated",
                               {script_text_literal(veltrane::to_json_text(message_id))});
        }
    } catch (const std::exception&) {
    }
}

struct PendingNotification {
    // The shared_ptr keeps State alive across the asynchronous calls, even if the DesktopSession
    // is destroyed first.
    std::shared_ptr<State> state;
    KeptCellMessage message;
    std::string sender_operator;
};

// The reply of a call to the service, or null after saying (once) that there is none.
GVariant* service_reply(GObject* source, GAsyncResult* result, State& state) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        // A failed call always sets `error`, so its message is safe to read here.
        state.warn_once(error->message);
        g_error_free(error);
    }
    return reply;
}

void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the PendingNotification released to the call, so it is freed on
    // every path.
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    GVariant* reply = service_reply(source, result, *pending->state);
    if (reply == nullptr) return;
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // Records the service's id so that a later ActionInvoked for it can be matched to this
    // message.
    pending->state->shown[id] = pending->message.id;
    app_log().info("Notification {} shown for a cell message", id);
}

// With the service's capabilities known: the notification itself.
void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
    GVariant* reply = service_reply(source, result, *pending->state);
    if (reply == nullptr) return;
    bool markup = false;
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    const gchar* capability = nullptr;
    while (g_variant_iter_next(capabilities, "&s", &capability)) {
        // Markup escaping is used only when the service lists body-markup.
        if (std::strcmp(capability, "body-markup") == 0) markup = true;
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);

    NotificationContent content = NotificationContent::sender_and_text;
    try {
        // If the preferences cannot be read, the full sender-and-text content is used.
        content = pending->state->context.preferences().get().notification_content;
    } catch (const std::exception&) {
    }
    const NotificationText text = notification_text(pending->message, pending->sender_operator, content, markup);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are given as key/label pairs. "default" is the key that on_action_invoked acts on.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Show");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(application_id));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
    GDBusConnection* bus = pending->state->bus;
    // The arguments are app name, replaces id 0 (a new notification), icon, summary, body,
    // actions, hints and an expire timeout of -1, which leaves the timing to the service.
    // Ownership of `pending` passes to on_notified.
    g_dbus_connection_call(bus, notifications_name, notifications_path, notifications_name, "Notify",
                           g_variant_new("(susssasa{sv}i)", "brisklore", 0u, "brisklore", text.summary.c_str(),
                                         text.body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_notified, pending.release());
}

// On the main thread: the window's focus decides, then the service is asked.
gboolean notify_on_main(gpointer data) {
    // The original is freed by the destroy callback given in notify_cell_message once this
    // returns, so the asynchronous calls get their own copy.
    auto pending = std::make_unique<PendingNotification>(*static_cast<PendingNotification*>(data));
    try {
        const auto window = pending->state->context.window();
        if (!window) return G_SOURCE_REMOVE;
        const WindowState state = window->state();
        // A minimized window still gets notifications even if it reports the focus.
        if (state.focused && !state.minimized) {
            app_log().info("A cell message while the window has the focus: no notification");
            return G_SOURCE_REMOVE;
        }
    } catch (const std::exception&) {
        return G_SOURCE_REMOVE;
    }
    if (pending->state->bus == nullptr) {
        pending->state->warn_once("no session bus");
        return G_SOURCE_REMOVE;
    }
    GDBusConnection* bus = pending->state->bus;
    g_dbus_connection_call(bus, notifications_name, notifications_path, notifications_name, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_capabilities,
                           pending.release());
    return G_SOURCE_REMOVE;
}

void on_activate(GApplication*, gpointer data) {
    app_log().info("Another start of the program asked for the window");
    static_cast<State*>(data)->present_window();
}

}  // namespace

DesktopSession::DesktopSession(std::shared_ptr<State> state) : _state(std::move(state)) {}

DesktopSession::~DesktopSession() = default;

bool DesktopSession::on_session_bus() const {
    return _state->bus != nullptr;
}

std::unique_ptr<DesktopSession> DesktopSession::claim(AppContext& context) {
    auto state = std::make_shared<State>(context);
#if GLIB_CHECK_VERSION(2, 74, 0)
    // G_APPLICATION_FLAGS_NONE is deprecated from GLib 2.74, where G_APPLICATION_DEFAULT_FLAGS
    // takes its place.
    constexpr GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
#else
    constexpr GApplicationFlags flags = G_APPLICATION_FLAGS_NONE;
#endif
    state->application = g_application_new(application_id, flags);
    GError* error = nullptr;
    // If registration fails, bus stays null and the runtime-folder lock decides instead.
    if (!g_application_register(state->application, nullptr, &error)) {
        app_log().warn("The program cannot register on the session bus: {}", error->message);
        g_error_free(error);
    } else if (g_application_get_is_remote(state->application)) {
        // For a remote instance, activate sends the request to the first instance. The flush makes
        // sure the message leaves before this process ends.
        g_application_activate(state->application);
        if (GDBusConnection* bus = g_application_get_dbus_connection(state->application)) {
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        app_log().info("The program runs already: its window is brought to the front");
        return nullptr;
    } else {
        state->bus = g_application_get_dbus_connection(state->application);
    }
    if (state->bus != nullptr) {
        // state.get() stays valid for these callbacks because the DesktopSession holds the State
        // until the program ends; the State's destructor removes the subscription.
        g_signal_connect(state->application, "activate", G_CALLBACK(&on_activate), state.get());
        state->action_subscription = g_dbus_connection_signal_subscribe(
            state->bus, notifications_name, notifications_name, "ActionInvoked", notifications_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &on_action_invoked, state.get(), nullptr);
        return std::unique_ptr<DesktopSession>(new DesktopSession(std::move(state)));
    }
    // Without a session bus.
    try {
        if (!claim_in_runtime_folder(*state)) {
            app_log().info("The program runs already: its window is brought to the front");
            return nullptr;
        }
    } catch (const std::exception& e) {
        // If the folder, lock or socket address fails, the program still runs, as if it were the
        // first.
        app_log().warn("One instance per user cannot be ensured: {}", e.what());
    }
    return std::unique_ptr<DesktopSession>(new DesktopSession(std::move(state)));
}

void DesktopSession::notify_cell_message(const KeptCellMessage& message, const std::string& sender_operator) {
    // A null context means the default main context. The call runs right away when this thread
    // owns it and is queued otherwise. The destroy callback frees the heap copy after
    // notify_on_main has run.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &notify_on_main,
                               new PendingNotification{_state, message, sender_operator},
                               [](gpointer data) { delete static_cast<PendingNotification*>(data); });
}

}  // namespace brisklore
