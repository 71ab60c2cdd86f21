#pragma once
// The desktop's signals that the user has walked away: the session's screen saver turned on
// (org.freedesktop.ScreenSaver or org.gnome.ScreenSaver ActiveChanged(true) on the session bus)
// and the machine about to sleep (logind's PrepareForSleep(true) on the system bus). Where a
// bus is missing the watch goes on without it.

#include <functional>
#include <memory>
#include <string>

namespace brisklore {

class SessionSignals {
public:
    // `heard` gets a short reason ("session locked", "system going to sleep"), on the thread
    // that runs the default GLib main context (the window's). Connects to both buses at once,
    // without waiting; make it on that thread.
    explicit SessionSignals(std::function<void(const std::string& reason)> heard);
    // Unsubscribes; `heard` is not called any more once this returns.
    ~SessionSignals();
    SessionSignals(const SessionSignals&) = delete;
    SessionSignals& operator=(const SessionSignals&) = delete;

    struct Watch;  // what the bus callbacks share with this object

private:
    std::shared_ptr<Watch> _watch;
};

}  // namespace brisklore
