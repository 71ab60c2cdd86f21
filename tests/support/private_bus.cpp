/*
 * Gives each test its own dbus-daemon and a scripted notification service. PrivateBus writes a
 * session configuration into its temporary folder, spawns the daemon with its address printed on a
 * pipe, reads that first line and only then points the bus variables at it; destruction drops
 * those overrides, then terminates and reaps the daemon. RecordingNotificationService runs a GLib
 * main loop on its own thread: serve connects, registers the object, claims the name and reports
 * the outcome through a promise the constructor waits on, after which method calls are recorded in
 * State under its mutex.
 */
#include "tests/support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <stdexcept>

extern char** environ;

namespace veltrane::testing {
namespace {

// A hang guard for the daemon's start, not a measure of speed.
constexpr std::chrono::seconds bus_start_limit{60};

// Session-type bus on the given socket, EXTERNAL authentication only, and a policy letting any
// connection send anywhere, eavesdrop and own any name.
std::string session_config(const std::filesystem::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Reads the first line the daemon prints on `fd`, within the start limit.
std::string read_address(int fd) {
    std::string line;
    // The deadline is fixed once, so each poll waits only for what is left of the overall limit.
    const auto until = std::chrono::steady_clock::now() + bus_start_limit;
    // Output may arrive in pieces, so reading goes on until a newline shows up; anything after it
    // is dropped.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("dbus-daemon printed no address");
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw std::runtime_error("dbus-daemon printed no address");
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file means the daemon closed descriptor 3 or exited, since this process closed
        // its own write end right after spawning.
        if (n <= 0) throw std::runtime_error("dbus-daemon ended before it printed its address");
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

}  // namespace

// The environment is changed only after the address has been read, so a failed start leaves it as
// it was.
PrivateBus::PrivateBus(Role role) {
    const std::filesystem::path config = _dir / "session.conf";
    write_file(config, session_config(_dir / "bus"));

    int pipe_fds[2];
    // Both ends are close-on-exec so neither leaks into the daemon or any other child this process
    // starts.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon prints its address on descriptor 3, which dup2 leaves open across exec.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    // What it says on its own (as root, that it cannot raise its descriptor limit) stays in its folder.
    const std::string log_path = (_dir / "daemon.log").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string config_arg = "--config-file=" + config.string();
    // --nofork keeps the daemon as the spawned process itself, so _pid is the process to signal
    // and reap.
    std::vector<std::string> args{"dbus-daemon", config_arg, "--nofork", "--nopidfile", "--print-address=3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&_pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The write end is already closed on both paths, so the read loop sees end of file if the
    // daemon dies.
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot run dbus-daemon (scripts/install-deps.sh installs it)");
    }
    try {
        // A throwing constructor runs no destructor, so a daemon that printed nothing in time is
        // stopped here before rethrowing.
        _address = read_address(pipe_fds[0]);
    } catch (...) {
        ::close(pipe_fds[0]);
        _stop();
        throw;
    }
    ::close(pipe_fds[0]);
    _session.emplace("DBUS_SESSION_BUS_ADDRESS", _address);
    if (role == Role::session_and_system) _system.emplace("DBUS_SYSTEM_BUS_ADDRESS", _address);
}

PrivateBus::~PrivateBus() {
    _system.reset();
    _session.reset();
    _stop();
}

void PrivateBus::_stop() noexcept {
    // _pid at or below zero means nothing to stop; setting it to -1 afterwards makes a repeated
    // call do nothing.
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    int status = 0;
    // Waiting reaps the daemon so no zombie is left; interrupted waits are retried.
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
}

// ---- The recording notification service ----

namespace {

// Introspection data for the service's one interface; the two signals each carry a notification id
// followed by a close reason or an action key.
constexpr const char* notifications_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

// received, closed and next_id change only under mutex and are announced through changed; context,
// loop and connection are set once during start-up.
struct RecordingNotificationService::State {
    std::vector<std::string> capabilities;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedNotification> received;
    std::vector<std::uint32_t> closed;
    std::uint32_t next_id = 1;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;

    void emit(const char* name, GVariant* parameters) {
        g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", name, parameters, nullptr);
        // Flushing synchronously means the signal has left the connection when emit returns, so a
        // test can check its effect right after.
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
};

namespace {

using State = RecordingNotificationService::State;

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<State*>(data);
    const std::string name = method;
    if (name == "Notify") {
        ReceivedNotification n;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // &s hands back pointers into parameters, copied into n below; the action and hint arrays
        // come out as iterators that must be freed.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &n.replaces_id, &icon, &summary, &body, &actions, &hints,
                      &n.expire_timeout);
        n.app_name = app;
        n.icon = icon;
        n.summary = summary;
        n.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // Each value is a new reference, recorded as its GVariant text without type annotation,
        // then released.
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            gchar* text = g_variant_print(value, FALSE);
            n.hints[key] = text;
            g_free(text);
            g_variant_unref(value);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        {
            std::lock_guard lock(state->mutex);
            // A Notify naming a notification to replace keeps that id; otherwise the counter gives
            // the next. Example: two fresh calls get 1 and 2, then one with replaces_id 1 is
            // recorded with id 1 and the counter stays at 3.
            n.id = n.replaces_id != 0 ? n.replaces_id : state->next_id++;
            state->received.push_back(n);
        }
        state->changed.notify_all();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (name == "CloseNotification") {
        std::uint32_t id = 0;
        g_variant_get(parameters, "(u)", &id);
        {
            std::lock_guard lock(state->mutex);
            state->closed.push_back(id);
        }
        state->changed.notify_all();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // Sent after the reply, with reason 3, which the notification specification gives for a
        // close by CloseNotification.
        state->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else if (name == "GetCapabilities") {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& c : state->capabilities) g_variant_builder_add(&builder, "s", c.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "recording", "tests", "1.0", "1.2"));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

// On the service's thread: connects, registers the object and owns the name.
void serve(State* state, const std::string& address, std::promise<void>& ready) {
    // Made thread default before connecting, so the connection and the registered object dispatch
    // through state->context, which only this thread's loop runs.
    g_main_context_push_thread_default(state->context);
    GError* error = nullptr;
    GDBusNodeInfo* node = nullptr;
    try {
        state->connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (state->connection == nullptr) throw std::runtime_error(error->message);
        g_dbus_connection_set_exit_on_close(state->connection, FALSE);
        node = g_dbus_node_info_new_for_xml(notifications_xml, &error);
        if (node == nullptr) throw std::runtime_error(error->message);
        if (g_dbus_connection_register_object(state->connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                              &vtable, state, nullptr, &error) == 0) {
            throw std::runtime_error(error->message);
        }
        // Flag 4 is DO_NOT_QUEUE in the D-Bus specification, so the request fails at once when the
        // name is taken; reply 1 means this connection became primary owner.
        GVariant* reply = g_dbus_connection_call_sync(
            state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, &error);
        if (reply == nullptr) throw std::runtime_error(error->message);
        std::uint32_t outcome = 0;
        g_variant_get(reply, "(u)", &outcome);
        g_variant_unref(reply);
        if (outcome != 1) throw std::runtime_error("org.freedesktop.Notifications is owned already");
        g_dbus_node_info_unref(node);
        ready.set_value();
    } catch (const std::exception&) {
        if (node != nullptr) g_dbus_node_info_unref(node);
        g_clear_error(&error);
        ready.set_exception(std::current_exception());
        g_main_context_pop_thread_default(state->context);
        return;
    }
    g_main_loop_run(state->loop);
    g_dbus_connection_close_sync(state->connection, nullptr, nullptr);
    g_main_context_pop_thread_default(state->context);
}

}  // namespace

RecordingNotificationService::RecordingNotificationService(const std::string& bus_address,
                                                           std::vector<std::string> capabilities)
    : _state(std::make_shared<State>()) {
    _state->capabilities = std::move(capabilities);
    _state->context = g_main_context_new();
    _state->loop = g_main_loop_new(_state->context, FALSE);
    std::promise<void> ready;
    auto started = ready.get_future();
    // ready may be captured by reference: started.get() does not return before serve has set a
    // value or an exception, after which serve no longer touches ready.
    _thread = std::thread([state = _state.get(), bus_address, &ready] { serve(state, bus_address, ready); });
    try {
        started.get();
    } catch (...) {
        _thread.join();
        // A later step may have failed after the connection was made, and no destructor will run
        // to release it.
        if (_state->connection != nullptr) g_object_unref(_state->connection);
        g_main_loop_unref(_state->loop);
        g_main_context_unref(_state->context);
        throw;
    }
}

RecordingNotificationService::~RecordingNotificationService() {
    // The quit is queued into the service's context from this thread, so the loop stops on its own
    // thread; the join then waits for serve to close the connection.
    g_main_context_invoke(
        _state->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        _state->loop);
    _thread.join();
    g_object_unref(_state->connection);
    g_main_loop_unref(_state->loop);
    g_main_context_unref(_state->context);
}

std::vector<ReceivedNotification> RecordingNotificationService::received() const {
    std::lock_guard lock(_state->mutex);
    return _state->received;
}

std::vector<std::uint32_t> RecordingNotificationService::closed() const {
    std::lock_guard lock(_state->mutex);
    return _state->closed;
}

bool RecordingNotificationService::wait_received(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(_state->mutex);
    // The predicate returns at once when enough calls came already; count counts Notify calls,
    // replacements included.
    return _state->changed.wait_for(lock, limit, [&] { return _state->received.size() >= count; });
}

void RecordingNotificationService::invoke_action(std::uint32_t id, const std::string& action) {
    _state->emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
    // Reason 2 is the specification's code for a notification dismissed by the user.
    _state->emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
}

}  // namespace veltrane::testing
