#pragma once
// The automatic lock of a cell opened from the vault: after a while without input in the
// window, when the session is locked or when the machine is about to sleep, the live listener
// stops, the shared cell is closed (its credentials, held in memory only, go with it) and the
// unlock page is shown. The lockout count is the vault's and is not touched. Cells of plain
// credentials are never locked: there would be nothing to unlock them with.
//
// Locks and unlocks are serialised: an unlock that began before a lock gives up instead of
// putting its cell back or showing its page, so a lock never leaves half a session behind.

#include "app/runtime/session_signals.hpp"
#include "app/webview/window.hpp"
#include "veltrane/cell/cell.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brisklore {

class AppContext;

class AutoLock {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The time without input after which the cell locks; none: never.
    using IdleLimit = std::function<std::optional<std::chrono::minutes>()>;

    struct Options {
        Clock clock;                                  // steady_clock when empty; only tests move time
        IdleLimit idle_limit;                         // the user's preference when empty
        std::chrono::milliseconds check_every{5000};  // how often the idle time is looked at
    };

    // Locks `context`'s shared cell and shows the unlock page in its window (none: no page is
    // shown). The context outlives it.
    explicit AutoLock(AppContext& context);
    // Stops the watch (see stop).
    ~AutoLock();
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

    // Before the watch starts, that is before the first cell is adopted.
    void set_options(Options options);

    // Hears the desktop's lock and sleep signals; on the window's thread, once it exists.
    void watch_session();
    // Input in the window: the idle time starts again. Any thread.
    void note_input();
    // Locks soon, on the watch's own thread, logging `reason`. Any thread.
    void request_lock(std::string reason);
    // Locks now, on the calling thread (any), if a cell from the vault is open: true when one
    // was locked. The cell's slot is empty when it returns; its closing follows on the loop. Unlocks begun before it give up either way.
    bool lock(const std::string& reason);
    // Locks when a cell from the vault is open and the idle time has passed: true when it
    // locked. The watch calls it every `check_every`.
    bool check_idle();

    // An unlock first takes a ticket, then hands its cell over with `adopt` and shows its page
    // with `finish`; each runs its step and answers true only when no lock came since the
    // ticket. `adopt` also serves a cell whose credentials have just gone into the vault.
    std::uint64_t ticket() const;
    bool adopt(std::uint64_t ticket, const std::shared_ptr<veltrane::Cell>& cell, const std::function<void()>& step);
    bool finish(std::uint64_t ticket, const std::function<void()>& step);

    // Whether a cell from the vault is open (it is the shared cell).
    bool unlocked() const;
    // How many times a cell was locked in this run.
    std::uint64_t locked_count() const;

    // Ends the watch: no lock starts any more; one under way ends first. Idempotent.
    void stop();

private:
    std::chrono::steady_clock::time_point _now() const;
    std::optional<std::chrono::minutes> _idle_limit() const;
    void _start_watch();
    void _watch_loop();
    bool _lock(const std::string& reason);  // under _session

    AppContext& _context;

    // The session: the vault's cell and the count of locks; held through a whole lock or
    // unlock step.
    mutable std::mutex _session;
    std::weak_ptr<veltrane::Cell> _vault_cell;
    std::uint64_t _locks = 0;   // locks asked for: the tickets
    std::uint64_t _locked = 0;  // locks that closed a cell

    // The watch: options, the last input, lock requests.
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    Options _options;
    std::chrono::steady_clock::time_point _last_input{};
    std::optional<std::string> _requested;
    bool _stopping = false;
    std::thread _thread;
    std::unique_ptr<SessionSignals> _signals;
};

}  // namespace brisklore
