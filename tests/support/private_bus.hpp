#pragma once
// A message bus of the test's own: a dbus-daemon with a session configuration written for it,
// listening on a unix socket in a temporary folder, stopped at the end. While it lives it is
// the session bus of this process and of the children it starts (DBUS_SESSION_BUS_ADDRESS);
// asked to, it stands in for the system bus too, for tests that send logind's signals.
//
// Beside it, a desktop notification service of the test's own (org.freedesktop.Notifications)
// that records what it is asked to show and can report a notification's action as invoked.

#include "tests/support/temp_dir.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

class PrivateBus {
public:
    enum class Role { session, session_and_system };

    explicit PrivateBus(Role role = Role::session);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus's address, as DBUS_SESSION_BUS_ADDRESS holds it.
    const std::string& address() const { return _address; }
    // The daemon's process id.
    pid_t pid() const { return _pid; }

private:
    TempDir _dir;
    pid_t _pid = -1;
    std::string _address;
    std::optional<ScopedEnv> _session;
    std::optional<ScopedEnv> _system;

    void _stop() noexcept;
};

// One Notify call as the service received it.
struct ReceivedNotification {
    std::uint32_t id = 0;
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;             // key, label, key, label, ...
    std::map<std::string, std::string> hints;     // each hint's value as GVariant text
    std::int32_t expire_timeout = 0;
};

// The notification service on a bus: owns org.freedesktop.Notifications on its own connection
// and thread, answers Notify, GetCapabilities, GetServerInformation and CloseNotification, and
// records every notification.
class RecordingNotificationService {
public:
    // `capabilities` is what GetCapabilities answers ("body", "actions", "body-markup", ...).
    explicit RecordingNotificationService(const std::string& bus_address,
                                          std::vector<std::string> capabilities = {"body", "actions"});
    ~RecordingNotificationService();
    RecordingNotificationService(const RecordingNotificationService&) = delete;
    RecordingNotificationService& operator=(const RecordingNotificationService&) = delete;

    std::vector<ReceivedNotification> received() const;
    std::vector<std::uint32_t> closed() const;
    // Waits until `count` notifications came, within `limit`; whether they did.
    bool wait_received(std::size_t count, std::chrono::milliseconds limit) const;
    // Emits ActionInvoked(id, action) as a desktop does when the user activates a notification,
    // then NotificationClosed(id, 2).
    void invoke_action(std::uint32_t id, const std::string& action = "default");

    struct State;

private:
    std::shared_ptr<State> _state;
    std::thread _thread;
};

}  // namespace veltrane::testing
