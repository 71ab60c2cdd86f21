// The automatic lock of a cell opened from the vault: after a while without input (on a clock
// the test moves), on the session's screen lock and on the machine's sleep (signals on a
// private bus of the test's own), each ending on the unlock page with the cell closed, the
// listener stopped and the lockout count as it was; and never for plain credentials.

#include "app/bridge/auto_lock.hpp"

#include "app/runtime/kept_pushes.hpp"
#include "tests/api_fixture.hpp"
#include "tests/support/exchange_fixture.hpp"
#include "tests/support/private_bus.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <future>

namespace brisklore::testing {
namespace {

using namespace std::chrono_literals;
using veltrane::testing::PrivateBus;
using veltrane::testing::read_file;
using veltrane::testing::write_file;

// Emits a signal with one boolean on the bus at `address`, as the desktop's services do.
void emit_signal(const std::string& address, const char* path, const char* interface, const char* member, bool value) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot reach the private bus: " + message);
    }
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, member, g_variant_new("(b)", value), nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

// The value of a failed call's answer: the operation's own answer for the failure.
Json failure_value(const Json& answer) {
    if (answer.value("ok", true) != false) throw std::runtime_error("the call did not fail: " + veltrane::to_json_text(answer));
    return answer.value("value", Json());
}

// The idle clock of a test: it moves only when the test says.
class MovingClock {
public:
    std::chrono::steady_clock::time_point now() {
        std::lock_guard lock(_mutex);
        return _now;
    }
    void pass(std::chrono::steady_clock::duration time) {
        std::lock_guard lock(_mutex);
        _now += time;
    }

private:
    std::mutex _mutex;
    std::chrono::steady_clock::time_point _now{};
};

class AutoLockTest : public ApiTest {
protected:
    AutoLockTest() {
        // Each connection of the listener pushes one operation, which the console keeps.
        server.wss().script("/sync/cell-host", veltrane::testing::WssScript::pushing(
                                                   {veltrane::testing::pushed_operation(Json{{"note", "kept"}})}));
        api.auto_lock.set_options({.clock = [this] { return steady_now(); },
                                   .idle_limit = [this] { return idle_limit(); },
                                   .check_every = std::chrono::hours(1)});
    }
    ~AutoLockTest() override { api.auto_lock.stop(); }

    std::chrono::steady_clock::time_point steady_now() { return clock.now(); }
    void pass(std::chrono::steady_clock::duration time) { clock.pass(time); }
    std::optional<std::chrono::minutes> idle_limit() {
        std::lock_guard lock(_mutex);
        return _limit;
    }
    void set_idle_limit(std::optional<std::chrono::minutes> limit) {
        std::lock_guard lock(_mutex);
        _limit = limit;
    }

    // A vault unlocked with a lockout record of two failures written meanwhile (as another
    // run's failures would leave it), the listener's connection open.
    void unlocked_vault() {
        locked_vault();
        ASSERT_EQ(answer_value(call("unlock_vault", "right")), (Json{{"status", "success"}}));
        ASSERT_TRUE(api.auto_lock.unlocked());
        write_file(file(".lockout"), lockout_record);
        ASSERT_TRUE(server.wss().wait_for("/sync/cell-host", [](const auto& r) { return r.size() == 1; }, 20s));
        ASSERT_TRUE(eventually([this] { return context.kept_pushes().since(0)["entries"].size() == 1; }, 20s));
    }

    // What every lock leaves: the unlock page, no cell, no listener, the connection closed,
    // nothing the console kept, nothing decrypted on disk and the lockout record untouched.
    void expect_locked() {
        EXPECT_EQ(window->last_page(), "unlock");
        EXPECT_TRUE(context.kept_pushes().since(0)["entries"].empty());
        EXPECT_FALSE(context.cell());
        EXPECT_FALSE(api.auto_lock.unlocked());
        EXPECT_FALSE(sync_listener_running(context));
        EXPECT_TRUE(server.wss().wait_for(
            "/sync/cell-host", [](const auto& r) { return r.size() == 1 && r[0].ended; }, 20s));
        EXPECT_TRUE(decrypted_folders().empty());
        EXPECT_EQ(read_file(file(".lockout")), lockout_record);
        EXPECT_TRUE(CredentialVault().is_encrypted());
    }

    const std::string lockout_record = R"({"attempts": 2, "lockout_until": 0})";
    MovingClock clock;

private:
    std::mutex _mutex;
    std::optional<std::chrono::minutes> _limit = std::chrono::minutes(5);
};

TEST_F(AutoLockTest, IdleTimeLocksOnTheUnlockPage) {
    unlocked_vault();
    pass(5min - 1s);
    EXPECT_FALSE(api.auto_lock.check_idle());
    EXPECT_TRUE(api.auto_lock.unlocked());
    pass(1s);
    EXPECT_TRUE(api.auto_lock.check_idle());
    expect_locked();
    EXPECT_TRUE(log.contains("INFO - Locking the vault: no input for 5 minutes"));

    // Locking again finds nothing to lock; the lockout count goes on from where it was.
    EXPECT_FALSE(api.auto_lock.lock("session locked"));
    EXPECT_EQ(window->pages().size(), 3u);  // the onboarding's, the unlock's, the lock's
    EXPECT_EQ(failure_value(call("unlock_vault", "wrong")), (Json{{"status", "wrong_password"}, {"remaining", 2}}));
}

TEST_F(AutoLockTest, InputStartsTheIdleTimeAgain) {
    unlocked_vault();
    pass(4min);
    api.auto_lock.note_input();
    pass(5min - 1s);
    EXPECT_FALSE(api.auto_lock.check_idle());
    pass(1s);
    EXPECT_TRUE(api.auto_lock.check_idle());
    expect_locked();
}

TEST_F(AutoLockTest, NeverMeansNever) {
    set_idle_limit(std::nullopt);
    unlocked_vault();
    pass(std::chrono::hours(24 * 365));
    EXPECT_FALSE(api.auto_lock.check_idle());
    EXPECT_TRUE(api.auto_lock.unlocked());
    EXPECT_TRUE(sync_listener_running(context));
}

// Without a limit of the test's, the user's preference counts, as it is at each look.
TEST_F(AutoLockTest, TheUsersPreferenceSetsTheIdleTime) {
    api.auto_lock.set_options({.clock = [this] { return steady_now(); }, .idle_limit = {}, .check_every = std::chrono::hours(1)});
    unlocked_vault();
    Preferences preferences = context.preferences().get();
    EXPECT_EQ(preferences.auto_lock, std::chrono::minutes(15));
    pass(14min);
    EXPECT_FALSE(api.auto_lock.check_idle());

    preferences.auto_lock = std::nullopt;  // never
    context.preferences().set(preferences);
    pass(std::chrono::hours(24 * 365));
    EXPECT_FALSE(api.auto_lock.check_idle());

    preferences.auto_lock = std::chrono::minutes(1);
    context.preferences().set(preferences);
    EXPECT_TRUE(api.auto_lock.check_idle());
    expect_locked();
    EXPECT_TRUE(log.contains("INFO - Locking the vault: no input for 1 minute"));
}

// The watch looks at the idle time by itself.
TEST_F(AutoLockTest, TheWatchLocksWhenTheTimeHasPassed) {
    api.auto_lock.set_options({.clock = [this] { return steady_now(); },
                               .idle_limit = [this] { return idle_limit(); },
                               .check_every = 10ms});
    unlocked_vault();
    pass(5min);
    ASSERT_TRUE(eventually([&] { return !api.auto_lock.unlocked(); }, 20s));
    expect_locked();
}

TEST_F(AutoLockTest, PlainCredentialsNeverLock) {
    network_registers("cell-host");
    ASSERT_EQ(answer_value(call("connect_cell", mnemonic))["status"], "success");  // no vault password yet
    const auto cell = context.cell();
    pass(std::chrono::hours(24));
    EXPECT_FALSE(api.auto_lock.check_idle());
    EXPECT_FALSE(api.auto_lock.lock("session locked"));
    EXPECT_EQ(context.cell(), cell);
    EXPECT_TRUE(window->pages().empty());
}

// A reset vault has nothing to unlock with: its cell stays open.
TEST_F(AutoLockTest, ACellWhoseVaultWasResetStaysOpen) {
    unlocked_vault();
    const auto cell = context.cell();
    CredentialVault().remove_vault_files();
    EXPECT_FALSE(api.auto_lock.lock("session locked"));
    EXPECT_EQ(context.cell(), cell);
}

// The cell whose credentials have just gone into the vault locks like an unlocked one.
TEST_F(AutoLockTest, ACellJustLockedInTheVaultLocks) {
    network_registers("cell-host");
    ASSERT_EQ(answer_value(call("connect_cell", mnemonic))["status"], "success");
    ASSERT_EQ(call("set_vault_password", "right"), ok_answer(nullptr));
    pass(5min);
    EXPECT_TRUE(api.auto_lock.check_idle());
    EXPECT_EQ(window->last_page(), "unlock");
    EXPECT_FALSE(context.cell());
}

TEST_F(AutoLockTest, UnlockAfterALockHasOneListenerAgain) {
    unlocked_vault();
    ASSERT_TRUE(api.auto_lock.lock("session locked"));
    expect_locked();

    ASSERT_EQ(answer_value(call("unlock_vault", "right")), (Json{{"status", "success"}}));
    EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host"));
    EXPECT_TRUE(sync_listener_running(context));
    EXPECT_TRUE(api.auto_lock.unlocked());
    const auto open = [](const std::vector<veltrane::testing::WssConnectionRecord>& records) {
        return std::count_if(records.begin(), records.end(), [](const auto& r) { return !r.ended; });
    };
    ASSERT_TRUE(server.wss().wait_for("/sync/cell-host", [&](const auto& r) { return r.size() == 2 && open(r) == 1; },
                                      20s));
    EXPECT_FALSE(fs::exists(file(".lockout")));  // the right password clears the count, as always

    // And it locks again.
    pass(5min);
    EXPECT_TRUE(api.auto_lock.check_idle());
    EXPECT_FALSE(context.cell());
    ASSERT_TRUE(server.wss().wait_for("/sync/cell-host", [&](const auto& r) { return open(r) == 0; }, 20s));
    EXPECT_EQ(server.wss().connections("/sync/cell-host").size(), 2u);
}

// A lock never waits for the loop while it holds the session: an unlock running there may be
// waiting for the lock to end. With the loop held busy, the lock ends at once, the slot empty
// and the unlock page shown; the cell closes once the loop is free.
TEST_F(AutoLockTest, ALockDoesNotWaitForABusyLoop) {
    veltrane::testing::write_credentials(home.credentials(), "cell-host", veltrane::testing::own_keys().private_pem);
    std::weak_ptr<veltrane::Cell> cell = context.cell_or_default();
    CredentialVault(context.vault_options()).encrypt("right");
    ASSERT_TRUE(api.auto_lock.adopt(api.auto_lock.ticket(), cell.lock(), {}));
    ASSERT_TRUE(api.auto_lock.unlocked());

    std::promise<void> free_loop;
    context.start_loop();
    context.loop().spawn_if_running([freed = free_loop.get_future().share()]() -> asio::awaitable<void> {
        freed.wait();  // holds the loop thread
        co_return;
    });
    std::atomic<bool> locked{false};
    std::thread locker([&] { locked = api.auto_lock.lock("session locked"); });
    const bool locked_while_busy = eventually([&] { return locked.load(); }, 20s);
    free_loop.set_value();
    locker.join();
    EXPECT_TRUE(locked_while_busy);
    EXPECT_FALSE(context.cell());
    EXPECT_EQ(window->last_page(), "unlock");
    EXPECT_TRUE(eventually([&] { return cell.expired(); }, 20s));
}

// A page's call under way when the cell locks (here the transaction page's ask for the cell
// list, still on its way) ends with the unlock page showing, not the page it was made for.
TEST_F(AutoLockTest, APageCallUnderWayDuringALockEndsOnTheUnlockPage) {
    unlocked_vault();
    std::thread locker;
    server.route("/api/list_cells", [&](const veltrane::testing::RecordedRequest&) {
        if (!locker.joinable()) locker = std::thread([&] { api.auto_lock.lock("session locked"); });
        eventually([&] { return api.auto_lock.locked_count() == 1; }, 20s);
        return Reply::json(Json{{"Cells", Json::array()}});
    });
    call("console_list_cells");
    ASSERT_TRUE(locker.joinable()) << "the page's call did not reach the network";
    locker.join();
    EXPECT_EQ(api.auto_lock.locked_count(), 1u);
    EXPECT_EQ(window->last_page(), "unlock");
    EXPECT_FALSE(api.auto_lock.unlocked());
}

// A lock that comes while the password is being tried wins: the unlock gives up, and neither
// its cell nor its page nor a listener is left behind.
TEST_F(AutoLockTest, LockDuringAnUnlockLeavesNoHalfSession) {
    locked_vault();
    write_file(file(".lockout"), R"({"attempts": 1, "lockout_until": 0})");  // so the lockout check reads the clock
    std::atomic<bool> armed = true;
    CredentialVault::Options vault = context.vault_options();
    vault.clock = [this, &armed] {
        if (armed.exchange(false)) api.auto_lock.lock("session locked");
        return clock_now();
    };
    context.set_vault_options(vault);
    EXPECT_EQ(failure_value(call("unlock_vault", "right")), (Json{{"status", "error"}, {"message", "Locked while unlocking"}}));
    EXPECT_FALSE(armed);
    EXPECT_FALSE(context.cell());
    EXPECT_FALSE(sync_listener_running(context));
    EXPECT_FALSE(api.auto_lock.unlocked());
    EXPECT_EQ(window->pages().size(), 1u);  // only the onboarding's transaction page
    EXPECT_TRUE(server.wss().connections("/sync/cell-host").empty());

    EXPECT_EQ(answer_value(call("unlock_vault", "right")), (Json{{"status", "success"}}));  // the next try opens it
    EXPECT_TRUE(api.auto_lock.unlocked());
}

// Locks from another thread while unlocks run: every round ends either unlocked or locked as
// a whole, never with a listener or a page of a closed cell.
TEST_F(AutoLockTest, LocksRacingUnlocksEndInAWholeState) {
    locked_vault();
    for (int round = 0; round < 6; ++round) {
        const std::size_t pages_before = window->pages().size();
        std::thread locker([&] { api.auto_lock.lock("session locked"); });
        const Json answer = call("unlock_vault", "right");
        locker.join();
        ASSERT_TRUE(answer == ok_answer(Json{{"status", "success"}}) ||
                    (answer["ok"] == false && answer["value"] == Json{{"status", "error"}, {"message", "Locked while unlocking"}}))
            << answer;
        if (api.auto_lock.unlocked()) {
            EXPECT_TRUE(sync_listener_running(context));
            EXPECT_TRUE(window->last_page().starts_with("tx host=cell-host"));
            ASSERT_TRUE(api.auto_lock.lock("session locked"));
        } else if (window->pages().size() > pages_before) {
            EXPECT_EQ(window->last_page(), "unlock");
        }
        EXPECT_FALSE(context.cell());
        EXPECT_FALSE(sync_listener_running(context));
    }
    EXPECT_TRUE(server.wss().wait_for(
        "/sync/cell-host",
        [](const auto& r) { return std::all_of(r.begin(), r.end(), [](const auto& c) { return c.ended; }); }, 20s));
    EXPECT_TRUE(decrypted_folders().empty());
}

// Through a real window (under Xvfb), with the desktop's signals on a private bus used as
// both the session and the system bus.
class AutoLockWindowTest : public ApiWindowTest {
protected:
    void SetUp() override {
        ApiWindowTest::SetUp();
        if (IsSkipped()) return;
        server.wss().script("/sync/cell-host", veltrane::testing::WssScript::pushing({}));
        bus = std::make_unique<PrivateBus>(PrivateBus::Role::session_and_system);
        api.auto_lock.set_options({.clock = [this] { return steady_now(); },
                                   .idle_limit = [] { return std::optional(std::chrono::minutes(1)); },
                                   .check_every = std::chrono::hours(1)});
    }
    void TearDown() override { api.auto_lock.stop(); }

    std::chrono::steady_clock::time_point steady_now() { return clock.now(); }
    void pass(std::chrono::steady_clock::duration time) { clock.pass(time); }

    // Unlocks through the bridge of the real window's page, which the transaction page replaces.
    void unlock_through_the_page() {
        window->load_html(R"HTML(<!doctype html><html><head><script>
bridge.unlock_vault('right');
</script></head><body>unlock</body></html>)HTML");
        ASSERT_TRUE(eventually([&] { return window->last_page().starts_with("tx host=cell-host"); }, 20s));
        ASSERT_TRUE(api.auto_lock.unlocked());
    }

    std::unique_ptr<PrivateBus> bus;
    MovingClock clock;
};

// A key pressed in the window, as the keyboard would; returns once the window has handled it.
void press_key_in_window() {
    std::promise<void> handled;
    g_idle_add(
        [](gpointer data) -> gboolean {
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w != nullptr; w = w->next) {
                GtkWidget* toplevel = GTK_WIDGET(w->data);
                if (!gtk_widget_get_visible(toplevel) || gtk_widget_get_window(toplevel) == nullptr) continue;
                GdkDisplay* display = gtk_widget_get_display(toplevel);
                GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
                event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
                event->key.time = GDK_CURRENT_TIME;
                event->key.keyval = GDK_KEY_Shift_L;
                gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
                gtk_main_do_event(event);
                gdk_event_free(event);
            }
            g_list_free(windows);
            static_cast<std::promise<void>*>(data)->set_value();
            return G_SOURCE_REMOVE;
        },
        &handled);
    handled.get_future().wait();
}

TEST_F(AutoLockWindowTest, InputInTheWindowStartsTheIdleTimeAgain) {
    locked_vault();
    run_real_window("<!doctype html><html><body>start</body></html>", [&] {
        unlock_through_the_page();
        pass(50s);
        press_key_in_window();
        pass(50s);
        EXPECT_FALSE(api.auto_lock.check_idle());
        pass(10s);
        EXPECT_TRUE(api.auto_lock.check_idle());
        EXPECT_EQ(window->last_page(), "unlock");
        EXPECT_FALSE(context.cell());
    });
}

struct DesktopSignal {
    const char* name;
    const char* path;
    const char* interface;
    const char* member;
    const char* reason;
};

void PrintTo(const DesktopSignal& signal, std::ostream* out) { *out << signal.name; }

class AutoLockSignalTest : public AutoLockWindowTest, public ::testing::WithParamInterface<DesktopSignal> {};

TEST_P(AutoLockSignalTest, SignalLocksOnTheUnlockPage) {
    const DesktopSignal& signal = GetParam();
    locked_vault();
    const std::string lockout = R"({"attempts": 1, "lockout_until": 0})";
    run_real_window("<!doctype html><html><body>start</body></html>", [&] {
        unlock_through_the_page();
        write_file(file(".lockout"), lockout);

        // Off first: nothing happens. Then on, sent until the watch, which connects to the bus
        // while the window runs, has heard it.
        emit_signal(bus->address(), signal.path, signal.interface, signal.member, false);
        EXPECT_TRUE(api.auto_lock.unlocked());
        ASSERT_TRUE(eventually(
            [&] {
                emit_signal(bus->address(), signal.path, signal.interface, signal.member, true);
                return !api.auto_lock.unlocked();
            },
            30s));
        ASSERT_TRUE(eventually([&] { return window->last_page() == "unlock"; }, 20s));
        EXPECT_FALSE(context.cell());
        EXPECT_FALSE(sync_listener_running(context));
        EXPECT_TRUE(decrypted_folders().empty());
        EXPECT_EQ(read_file(file(".lockout")), lockout);
        EXPECT_TRUE(log.contains(std::string("INFO - Locking the vault: ") + signal.reason));

        // The page unlocks again.
        unlock_through_the_page();
        EXPECT_TRUE(sync_listener_running(context));
    });
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, AutoLockSignalTest,
    ::testing::Values(DesktopSignal{"FreedesktopScreenSaver", "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver", "ActiveChanged", "session locked"},
                      DesktopSignal{"GnomeScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver",
                                    "ActiveChanged", "session locked"},
                      DesktopSignal{"Sleep", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "PrepareForSleep", "system going to sleep"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisklore::testing
