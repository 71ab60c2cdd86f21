#pragma once
// The program's place on the user's desktop: one instance per user, and desktop notifications
// of cell messages that arrive while the window is in the background.
//
// One instance: the first start owns the application id on the session bus; a later start
// finds it owned, asks the first to bring its window to the front and ends. Without a session
// bus, a lock in the user's runtime folder decides the same (held for the process's life),
// and the later start asks through a socket beside it.
//
// Notifications go to the desktop's notification service (org.freedesktop.Notifications) on
// the session bus, with the content the user chose (preferences.hpp); the text is always sent
// as plain text. Activating one brings the window to the front. Without a service the program
// goes on and says so once.

#include "app/runtime/kept_pushes.hpp"
#include "app/runtime/preferences.hpp"

#include <memory>
#include <string>

namespace brisklore {

class AppContext;

// The application id on the session bus: the name of the desktop entry
// (app/io.github.veltrane.brisklore.desktop) and of the package's metainfo.
inline constexpr const char* application_id = "io.github.veltrane.brisklore";

class DesktopSession {
public:
    // Claims the user's one instance on the calling thread, the main thread whose default
    // main context the window's loop runs. Null when another instance runs: it was asked to
    // show its window, and this process should end. `context` (its window, the user's
    // preferences) outlives the session.
    static std::unique_ptr<DesktopSession> claim(AppContext& context);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Shows a notification of `message` unless the window has the focus; from any thread.
    // `sender_operator` is empty when the sender's operator is not known.
    void notify_cell_message(const KeptCellMessage& message, const std::string& sender_operator);

    // Whether the instance was claimed on the session bus (else through the runtime folder).
    bool on_session_bus() const;

    struct State;

private:
    explicit DesktopSession(std::shared_ptr<State> state);
    std::shared_ptr<State> _state;
};

// The summary and body of a notification of `message` for `content`; with `markup`, the body
// escaped for a service that reads markup. The summary names the sender the network
// authenticated, with its operator when known and the sender the message claims when that is
// another; without an authenticated sender, the claimed one marked "(not verified)".
struct NotificationText {
    std::string summary;
    std::string body;
};
NotificationText notification_text(const KeptCellMessage& message, const std::string& sender_operator,
                                   NotificationContent content, bool markup);

}  // namespace brisklore
