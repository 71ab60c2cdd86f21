#pragma once
// Input to this process's own windows as the desktop hands it over: keys pressed and released
// on the window, which GTK passes to the widget that has the window's focus, and clicks on a
// widget. Nothing takes the focus on the way. Main thread only, except on_gtk_main.

#include "tests/support/eventually.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisklore::testing {

// Runs `work` on the GTK main loop (the window's) from another thread and waits for it.
inline void on_gtk_main(std::function<void()> work) {
    struct Job {
        std::function<void()> work;
        std::promise<void> done;
    };
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    std::future<void> done = job->done.get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            Job& job = **static_cast<std::shared_ptr<Job>*>(data);
            try {
                job.work();
                job.done.set_value();
            } catch (...) {
                job.done.set_exception(std::current_exception());
            }
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job), [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
    if (done.wait_for(veltrane::testing::patience) != std::future_status::ready) {
        throw std::runtime_error("the main loop did not run the work");
    }
    done.get();
}

// The first toplevel of this process that is on screen; null when none is.
inline GtkWidget* shown_toplevel() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
        GtkWidget* toplevel = GTK_WIDGET(w->data);
        if (gtk_widget_get_visible(toplevel) && gtk_widget_get_window(toplevel) != nullptr) found = toplevel;
    }
    g_list_free(windows);
    return found;
}

// Each key (a GDK key name: "a", "Return", "Tab") pressed and released on `toplevel`.
inline void type_keys(GtkWidget* toplevel, const std::vector<std::string>& names) {
    GdkDisplay* display = gtk_widget_get_display(toplevel);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (const auto& name : names) {
        const guint keyval = gdk_keyval_from_name(name.c_str());
        GdkKeymapKey* entries = nullptr;
        gint count = 0;
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries, &count);
        for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
            event->key.time = GDK_CURRENT_TIME;
            event->key.keyval = keyval;
            event->key.hardware_keycode = count > 0 ? static_cast<guint16>(entries[0].keycode) : 0;
            event->key.group = count > 0 ? static_cast<guint8>(entries[0].group) : 0;
            gdk_event_set_device(event, keyboard);
            gtk_main_do_event(event);
            gdk_event_free(event);
        }
        g_free(entries);
    }
}

// The primary button pressed and released in the middle of `button`.
inline void click(GtkWidget* button) {
    GdkWindow* window = gtk_button_get_event_window(GTK_BUTTON(button));
    if (window == nullptr) throw std::runtime_error("the button is not on screen");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(button)));
    const double x = gtk_widget_get_allocated_width(button) / 2.0;
    const double y = gtk_widget_get_allocated_height(button) / 2.0;
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(window));
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        gint root_x = 0, root_y = 0;
        gdk_window_get_root_coords(window, static_cast<gint>(x), static_cast<gint>(y), &root_x, &root_y);
        event->button.x_root = root_x;
        event->button.y_root = root_y;
        event->button.button = GDK_BUTTON_PRIMARY;
        gdk_event_set_device(event, pointer);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// The first widget under `root` (itself included, internal children too) for which `match`
// holds; null when none does.
inline GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (match(root)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    struct Search {
        const std::function<bool(GtkWidget*)>& match;
        GtkWidget* found = nullptr;
    } search{match};
    gtk_container_forall(
        GTK_CONTAINER(root),
        [](GtkWidget* child, gpointer data) {
            auto& search = *static_cast<Search*>(data);
            if (search.found == nullptr) search.found = find_widget(child, search.match);
        },
        &search);
    return search.found;
}

// The button under `root` whose label is `label` (with its mnemonic's underscore), once on
// screen and laid out; null until then.
inline GtkWidget* find_button(GtkWidget* root, const std::string& label) {
    return find_widget(root, [&](GtkWidget* widget) {
        if (!GTK_IS_BUTTON(widget) || !gtk_widget_get_mapped(widget) || gtk_widget_get_allocated_width(widget) <= 1) {
            return false;
        }
        const char* text = gtk_button_get_label(GTK_BUTTON(widget));
        return text != nullptr && label == text;
    });
}

}  // namespace brisklore::testing
