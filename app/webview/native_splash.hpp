#pragma once
// The splash drawn with GTK alone, shown before the web engine starts. The web view window
// takes over its toplevel and overlay, lays the page under the drawing and takes the drawing
// away once the page has shown itself (window.hpp: NativeSplash, Window::uncover).

#include "app/webview/window.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace brisklore {

class GtkNativeSplash final : public NativeSplash {
public:
    // Makes and shows the window; gtk_init must have succeeded.
    explicit GtkNativeSplash(const NativeSplashLook& look);
    ~GtkNativeSplash() override;
    GtkNativeSplash(const GtkNativeSplash&) = delete;
    GtkNativeSplash& operator=(const GtkNativeSplash&) = delete;

    std::optional<std::chrono::steady_clock::time_point> shown_at() const override;

    // Runs the main loop until the drawing has reached the screen, at most `limit`.
    void wait_until_shown(std::chrono::milliseconds limit);

    // The web view window's: the toplevel and the overlay whose main child is still free, and
    // the drawing laid over it. From then on the window owns them.
    struct Widgets {
        GtkWidget* window;
        GtkWidget* overlay;
        GtkWidget* cover;
    };
    Widgets take_over();

private:
    struct Drawing {
        explicit Drawing(NativeSplashLook look) : look(std::move(look)) {}
        const NativeSplashLook look;
        std::atomic<std::int64_t> shown_at{0};  // steady clock, nanoseconds; 0 until first drawn
    };
    static gboolean _on_draw(GtkWidget* widget, cairo_t* cairo, gpointer drawing);

    const std::shared_ptr<Drawing> _drawing;
    GtkWidget* _window = nullptr;  // null once taken over
    GtkWidget* _overlay = nullptr;
    GtkWidget* _cover = nullptr;
};

}  // namespace brisklore
