/*
 * Watches the session bus for screen-saver activation and the system bus for sleep, and passes a
 * reason to one callback. The constructor starts an asynchronous g_bus_get for each bus it can
 * reach, and each request carries a shared reference to the Watch. on_bus subscribes the matching
 * rules, and each Listener also keeps the Watch alive until GDBus frees it. The Watch's mutex
 * guards the callback and the subscription list. The destructor empties the callback, takes the
 * subscriptions, cancels pending connects and then unsubscribes, so a connect that finishes late
 * finds the callback empty and subscribes nothing.
 */
#include "app/runtime/session_signals.hpp"

#include "app/app_log.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace brisklore {

namespace {

struct Rule {
    GBusType bus;
    const char* interface;
    const char* member;
    const char* reason;
};

// Any sender may say so: a lock is always safe to take, and the names of these services are
// owned by whichever program serves them on the desktop at hand.
constexpr Rule rules[] = {
    {G_BUS_TYPE_SESSION, "org.freedesktop.ScreenSaver", "ActiveChanged", "session locked"},
    {G_BUS_TYPE_SESSION, "org.gnome.ScreenSaver", "ActiveChanged", "session locked"},
    {G_BUS_TYPE_SYSTEM, "org.freedesktop.login1.Manager", "PrepareForSleep", "system going to sleep"},
};

// Whether the session bus can be reached without starting one: GLib would otherwise launch a
// bus of its own for this process.
bool session_bus_known() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code error;
    // An error from exists() counts as no bus instead of throwing.
    return runtime != nullptr && std::filesystem::exists(std::filesystem::path(runtime) / "bus", error);
}

}  // namespace

// This object, each pending connect and each Listener share the Watch, so it lives until the last
// GDBus reference is released.
struct SessionSignals::Watch {
    std::mutex mutex;
    std::function<void(const std::string&)> heard;  // emptied when the watch ends
    GCancellable* cancellable = g_cancellable_new();
    struct Subscription {
        GDBusConnection* connection;
        guint id;
    };
    std::vector<Subscription> subscriptions;

    ~Watch() { g_object_unref(cancellable); }

    // The callback is copied under the lock and called outside it, so a callback that destroys the
    // SessionSignals does not lock the mutex a second time.
    void tell(const std::string& reason) {
        std::function<void(const std::string&)> to;
        {
            std::lock_guard lock(mutex);
            to = heard;
        }
        if (to) to(reason);
    }
};

namespace {

// The subscription's own reference to the watch, released by GDBus once unsubscribed.
struct Listener {
    std::shared_ptr<SessionSignals::Watch> watch;
    const Rule* rule;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
    const auto* listener = static_cast<const Listener*>(data);
    // Parameters other than one boolean are ignored, and the false case (screen saver off, resume
    // from sleep) is ignored below.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean on = FALSE;
    g_variant_get(parameters, "(b)", &on);
    if (on) listener->watch->tell(listener->rule->reason);
}

void free_listener(gpointer data) { delete static_cast<Listener*>(data); }

struct Connecting {
    std::shared_ptr<SessionSignals::Watch> watch;
    GBusType bus;
};

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    // Owning the Connecting here frees it on every return path.
    const std::unique_ptr<Connecting> connecting(static_cast<Connecting*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (connection == nullptr) {
        // The destructor's cancel ends pending connects, so that error is expected and not logged.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            app_log().info("No {} bus to hear locks and sleep on: {}",
                           connecting->bus == G_BUS_TYPE_SYSTEM ? "system" : "session", error->message);
        }
        g_error_free(error);
        return;
    }
    auto& watch = *connecting->watch;
    // The lock is held while subscribing, so the destructor cannot take the list halfway through.
    std::lock_guard lock(watch.mutex);
    if (!watch.heard) {  // the watch ended while connecting
        g_object_unref(connection);
        return;
    }
    for (const Rule& rule : rules) {
        if (rule.bus != connecting->bus) continue;
        // The sender and object path are null, so any sender matches and only the interface and
        // member filter.
        const guint id = g_dbus_connection_signal_subscribe(
            connection, nullptr, rule.interface, rule.member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal,
            new Listener{connecting->watch, &rule}, &free_listener);
        // Each subscription holds its own connection reference, which the destructor releases; the
        // reference from g_bus_get_finish is dropped below.
        watch.subscriptions.push_back({G_DBUS_CONNECTION(g_object_ref(connection)), id});
    }
    g_object_unref(connection);
}

}  // namespace

SessionSignals::SessionSignals(std::function<void(const std::string& reason)> heard)
    : _watch(std::make_shared<Watch>()) {
    _watch->heard = std::move(heard);
    for (const GBusType bus : {G_BUS_TYPE_SESSION, G_BUS_TYPE_SYSTEM}) {
        if (bus == G_BUS_TYPE_SESSION && !session_bus_known()) {
            app_log().info("No session bus to hear locks on");
            continue;
        }
        // The Connecting's shared_ptr keeps the Watch alive if this object is destroyed before the
        // connect completes.
        g_bus_get(bus, _watch->cancellable, &on_bus, new Connecting{_watch, bus});
    }
}

SessionSignals::~SessionSignals() {
    std::vector<Watch::Subscription> subscriptions;
    {
        std::lock_guard lock(_watch->mutex);
        _watch->heard = nullptr;
        subscriptions.swap(_watch->subscriptions);
    }
    g_cancellable_cancel(_watch->cancellable);
    for (const auto& s : subscriptions) {
        // After this, GDBus calls free_listener, which drops that Listener's reference to the
        // Watch.
        g_dbus_connection_signal_unsubscribe(s.connection, s.id);
        g_object_unref(s.connection);
    }
}

}  // namespace brisklore
