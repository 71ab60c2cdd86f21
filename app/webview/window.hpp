#pragma once
// The application's window: one frameless web view that shows an HTML page at a time, and the
// page bridge through which the page's script calls our operations. The rest of the
// application sees only this interface; webview_window.hpp builds it on GTK and WebKit, and
// tests may put a stand-in in its place.
//
// Every operation may be called from any thread. The work runs on the thread that created the
// window (the main thread, which runs the event loop); operations that give a result wait for
// it, the others return once the work is queued, in order. Work handed over before run() waits
// for the loop. Once the loop has ended, operations from other threads throw WindowClosed, and
// so does an operation that waits for work the loop did not run before it ended.
//
// Who can call the bridge: every script of the page's own origin. That is the page's top
// frame and any frame that is same-origin with it: an iframe without `sandbox`, or with
// `sandbox="allow-same-origin ..."`. A frame sandboxed without allow-same-origin (for instance
// `sandbox="allow-scripts"`) cannot.
//
// Outside HTML (an agent's page, a dashboard) never enters the page: the page asks the window
// to show it (docs/agents.md), and the window does so in a second web view laid over the
// area the page names, with a web process of its own, its own content policy and script nonce,
// a frame sandboxed to scripts, and no bridge. Every <link and <meta tag in it becomes text.
// Both views share an ephemeral network session that reaches nothing. When the page's own web
// process ends, the window loads the page again (WindowOptions::page_crash_limit).
//
// The page's view has the keyboard focus from the moment it holds the window, and again with
// every page loaded into it: the page's own focus (an autofocus field) is where keys go.
//
// Drop the window on the thread that created it. Dropped on another thread, it makes no GTK
// call there: the widgets are destroyed the next time the owner's main loop runs.

#include "app/webview/bridge_answer.hpp"
#include "veltrane/json_text.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisklore {

// A page's call of a bridge operation, as the window hands it on: the operation's name (one
// of WindowOptions::operation_names), the page's positional arguments as a JSON array, and the
// reply, which takes the call's answer envelope (bridge_answer.hpp).
//
// The reply may be sent from any thread, once; later sends do nothing. Dropped unsent (every
// copy of it), it answers that the operation ended without an answer. An answer for a page
// that has since been replaced reaches nobody: the new page never sees it.
class BridgeReply {
public:
    using Send = std::function<void(std::string answer)>;
    BridgeReply() = default;
    explicit BridgeReply(Send send);
    void operator()(const veltrane::Json& answer) const;
    explicit operator bool() const { return _state != nullptr; }

private:
    struct State;
    std::shared_ptr<State> _state;
};

struct BridgeRequest {
    std::string name;
    veltrane::Json args;
    BridgeReply reply;
};

// Takes each call on the main thread, as it comes; it must not wait there for the call's
// work, and answers through the request's reply.
using BridgeHandler = std::function<void(BridgeRequest request)>;

// An agent's page may ask, from its outside view, to send a transaction or a stream to its own
// cell (docs/agents.md); the payload is a JSON object of at most this many bytes as JSON
// text and this many levels of nested arrays and objects, checked in the view, in our page and
// again by the operation that sends it.
inline constexpr std::size_t agent_payload_max_bytes = 65536;
inline constexpr std::size_t agent_payload_max_depth = 32;
// The check of both limits as a script function, `(text) => refusal`: for a payload's JSON text,
// the refusal's text when it is larger or nests deeper than the limits above, else null. The
// outside view's relay and our page both check with this one text.
const std::string& agent_payload_check_script();

enum class HardwareAcceleration { never, always };

// The splash drawn natively, in a window shown before the web engine has started (which takes a
// few hundred milliseconds): the program's mark, its name and a badge after the name, in the
// splash page's colours, light or dark as the page will be. The web view window made with it
// (WindowOptions::native_splash) takes its window over and lays its first page under the
// drawing, which stays until the page has shown itself (Window::uncover).
struct NativeSplashLook {
    std::string title;
    int width = 400;
    int height = 300;
    bool frameless = true;
    std::string name;
    std::string badge;
    // Called on the main thread once the drawing has first been drawn.
    std::function<void()> on_shown;
    // show_native_splash runs the main loop until the drawing has been drawn, at most this long.
    std::chrono::milliseconds wait_for_screen{250};
};

class NativeSplash {
public:
    NativeSplash() = default;
    virtual ~NativeSplash() = default;
    NativeSplash(const NativeSplash&) = delete;
    NativeSplash& operator=(const NativeSplash&) = delete;

    // When the drawing was first drawn; empty until then. Any thread.
    virtual std::optional<std::chrono::steady_clock::time_point> shown_at() const = 0;
};

// Shows the native splash on the calling thread, which must be the one that runs the window
// next; empty when there is no display. Drop it on the same thread.
std::shared_ptr<NativeSplash> show_native_splash(const NativeSplashLook& look);

// Crashes of the page's web process that come this close together give the page up.
struct PageCrashLimit {
    std::size_t crashes = 3;
    std::chrono::milliseconds within{20000};
};

struct WindowOptions {
    std::string title;
    std::string html;  // the first page
    int width = 800;
    int height = 600;
    bool frameless = true;
    bool developer_tools = false;  // the engine's inspector and its context-menu entry
    HardwareAcceleration hardware_acceleration = HardwareAcceleration::never;
    // The bridge: the names of the operations the page may call, and who takes the calls.
    std::vector<std::string> operation_names;
    BridgeHandler on_call;
    std::shared_ptr<spdlog::logger> logger;  // refused calls and navigations; "brisklore" if empty
    // The web process of outside content (an agent's page) is ended once it uses this much
    // memory; its area then says so and offers to open it again.
    unsigned outside_memory_limit_mb = 1024;
    // Called on the main thread for each key press, button press, pointer motion, scroll or
    // touch in the window.
    std::function<void()> on_input;
    // A native splash shown on this thread, whose window this one takes over (its title, size
    // and frame then come from the splash); none when empty.
    std::shared_ptr<NativeSplash> native_splash;
    // When the page's web process ends, the page is loaded again in a new one, unless it has
    // ended this many times within `within` (a page that ends it as it loads would do so for
    // ever): then a native message takes the page's place, with Reload and Quit.
    PageCrashLimit page_crash_limit;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct WindowState {
    bool minimized = false;
    bool fullscreen = false;
    bool focused = false;  // the window has the keyboard focus of the desktop
};

// What the window shows on screen, as rows of RGB bytes.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

enum class RunEnd { closed, quit, interrupted };

class WindowClosed : public std::runtime_error {
public:
    WindowClosed() : std::runtime_error("the window is closed") {}
};

class Window {
public:
    Window() = default;
    virtual ~Window() = default;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Shows the window and runs its event loop on the calling thread, which must be the one
    // that created the window, until the window is closed (by the window manager, or by Quit in
    // the message that takes a failed page's place), quit() is called or the process receives
    // SIGINT. Runs once.
    virtual RunEnd run() = 0;
    virtual void quit() = 0;

    // Replaces the page; calls still coming from the page it replaces are refused. Only loads
    // made here commit in the top frame: the page cannot navigate it anywhere, not even to
    // another document of its own.
    virtual void load_html(std::string html) = 0;
    // Takes the native splash away from over the page, once the page under it has been drawn; a
    // later load_html takes it away too. Nothing without one. (The default, for stand-ins in
    // tests, does nothing.)
    virtual void uncover() {}
    virtual void resize(int width, int height) = 0;
    // The window manager applies a move a little later; position() shows it once applied.
    virtual void move(int x, int y) = 0;
    // Moves the window by a delta from where it is, or from where the last move asked it to be
    // while the window manager has not applied that move yet. Reading and moving are one step
    // on the main thread, so that moves from racing threads all add up. (The default, for
    // stand-ins in tests, reads and moves in two steps.)
    virtual void move_by(int dx, int dy) {
        const Point from = position();
        move(from.x + dx, from.y + dy);
    }
    virtual Point position() = 0;
    virtual Size size() = 0;
    virtual void minimize() = 0;
    virtual void toggle_fullscreen() = 0;
    virtual WindowState state() = 0;
    // Brings the window to the front, out of a minimised state, with the focus, as the
    // desktop allows. (The default, for stand-ins in tests, does nothing.)
    virtual void present() {}
    // Runs the script in the page; does not wait for it. While a page given to load_html is
    // loading, the script waits and runs in that page once it has loaded.
    virtual void evaluate_script(std::string script) = 0;
    // The screens' sizes, the first screen first.
    virtual std::vector<Size> screens() = 0;
    virtual Image screenshot() = 0;
};

}  // namespace brisklore
