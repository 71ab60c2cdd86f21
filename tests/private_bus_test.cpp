// The private bus and the recording notification service that the desktop tests stand on: the
// bus is this process's session bus while it lives and goes with it; the service answers as a
// desktop's does, records each notification and reports an action as invoked.

#include "tests/support/private_bus.hpp"

#include "tests/support/eventually.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>

namespace veltrane::testing {
namespace {

// A client connection of the test's own to the bus at `address`.
struct Client {
    // Connects as an authenticated client and registers with the bus; on failure the GLib message
    // is copied before the error is freed, then thrown.
    explicit Client(const std::string& address) {
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            const std::string text = error->message;
            g_error_free(error);
            throw std::runtime_error(text);
        }
        // Keeps the test process alive if the bus closes the connection.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
    }
    ~Client() {
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    // Synchronous call to the notification service with the default timeout; errors are discarded,
    // so a failed call returns nullptr, and the caller unrefs a reply.
    GVariant* call(const char* method, GVariant* parameters) {
        return g_dbus_connection_call_sync(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", method, parameters, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    }
    GDBusConnection* connection = nullptr;
};

TEST(PrivateBusTest, IsTheSessionBusWhileItLivesAndStopsWithIt) {
    // The outside value is saved so the test can check it is restored after the bus is destroyed.
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string outside = before != nullptr ? before : "<unset>";
    pid_t daemon = -1;
    {
        // With this role both the session and the system variables point at the one private bus.
        PrivateBus bus(PrivateBus::Role::session_and_system);
        daemon = bus.pid();
        ASSERT_TRUE(bus.address().starts_with("unix:path=")) << bus.address();
        EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), bus.address());
        EXPECT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus.address());
        Client client(bus.address());
        // A unique name shows that registering with the daemon succeeded.
        EXPECT_NE(g_dbus_connection_get_unique_name(client.connection), nullptr);
    }
    const char* after = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(after != nullptr ? after : "<unset>", outside);
    // kill with signal 0 only probes whether the process still exists.
    EXPECT_NE(::kill(daemon, 0), 0) << "the daemon outlived its bus";
}

TEST(PrivateBusTest, NotificationServiceRecordsAndReportsActions) {
    PrivateBus bus;
    // The capability list given here is what GetCapabilities must return, in the same order.
    RecordingNotificationService service(bus.address(), {"body", "actions", "body-markup"});
    Client client(bus.address());

    GVariant* caps = client.call("GetCapabilities", nullptr);
    ASSERT_NE(caps, nullptr);
    gchar* caps_text = g_variant_print(caps, FALSE);
    EXPECT_STREQ(caps_text, "(['body', 'actions', 'body-markup'],)");
    g_free(caps_text);
    g_variant_unref(caps);

    // Written by the signal callback and polled below by the test thread.
    std::atomic<std::uint32_t> invoked_id{0};
    const guint subscription = g_dbus_connection_signal_subscribe(
        client.connection, nullptr, "org.freedesktop.Notifications", "ActionInvoked", "/org/freedesktop/Notifications",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
            std::uint32_t id = 0;
            const gchar* action = nullptr;
            g_variant_get(parameters, "(u&s)", &id, &action);
            // Only the "default" action records the id; "Open" and other actions are ignored.
            if (std::string(action) == "default") static_cast<std::atomic<std::uint32_t>*>(data)->store(id);
        },
        &invoked_id, nullptr);

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // Arguments are app name, replaced id 0, empty icon, summary, body, actions, hints and timeout
    // -1; the body stays as sent, with its markup entity unchanged.
    GVariant* reply = client.call("Notify", g_variant_new("(susssasa{sv}i)", "app", 0u, "", "Title", "a &lt; b",
                                                          &actions, &hints, -1));
    ASSERT_NE(reply, nullptr);
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);

    // The service records calls asynchronously, so the test waits for the record before reading
    // it.
    ASSERT_TRUE(service.wait_received(1, patience));
    const auto received = service.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id, id);
    EXPECT_EQ(received[0].app_name, "app");
    EXPECT_EQ(received[0].summary, "Title");
    EXPECT_EQ(received[0].body, "a &lt; b");
    EXPECT_EQ(received[0].actions, (std::vector<std::string>{"default", "Open"}));
    // Hint values are recorded in their printed form, so the byte 1 appears as 0x01.
    EXPECT_EQ(received[0].hints.at("urgency"), "0x01");

    // Signals reach the client on the thread-default context of the test's thread.
    service.invoke_action(id);
    // The non-blocking iteration lets the pending ActionInvoked signal reach the callback before
    // each check.
    EXPECT_TRUE(eventually([&] {
        g_main_context_iteration(nullptr, FALSE);
        return invoked_id.load() == id;
    }));
    // Unsubscribing before the test returns keeps the callback from touching invoked_id after it
    // is gone.
    g_dbus_connection_signal_unsubscribe(client.connection, subscription);

    // The reply is dropped at once; the check is that the service recorded the close.
    g_variant_unref(client.call("CloseNotification", g_variant_new("(u)", id)));
    EXPECT_EQ(service.closed(), (std::vector<std::uint32_t>{id}));
}

TEST(PrivateBusTest, SecondServiceOnTheSameBusIsRefused) {
    PrivateBus bus;
    RecordingNotificationService first(bus.address());
    // The first service already holds the notification name on this bus, so the second constructor
    // throws.
    EXPECT_THROW(RecordingNotificationService second(bus.address()), std::runtime_error);
}

}  // namespace
}  // namespace veltrane::testing
