// The application as a test runs it: the same set-up, first-page choice, window and final
// clean-up as the program, with three differences that only tests need. The network host (the
// context's client configuration) and the template folder come from the command line (the
// program itself has no configuration); the pages may report through a stand-in operation
// "report", printed as "REPORT <name> <json>" on standard output; and lines on standard input drive it:
//   close-window    asks the window to close, as the window manager's close button does
//   page <script>   runs a script in the page (for instance "bridge.close()")
//   shown           reports what the window draws: "REPORT shown {width, height, colours}",
//                   colours counting up to 16 (a window that draws nothing yet has one)
//   outside-keys <tag> <key>...   types the keys (GDK names: Tab, Return) into the outside
//                   view, as a user at the keyboard would, once it has loaded; prints
//                   "OUTSIDE <tag> sent", or "OUTSIDE <tag> not-ready" when no loaded view shows
//   keys <key>...   types the keys on the window, which passes them to whatever has its focus
//                   (nothing is clicked or focused first); prints "KEYS sent"
//   state           reports the window's state: "REPORT state {minimized, focused}"
// One more bridge operation, "dumpable", answers whether the process may dump core. With
// BRISKLORE_TEST_DESKTOP=1 in its environment it claims the one instance and notifies as the
// program does; otherwise it leaves the desktop alone, so that tests can run it side by side.
//
//     app_under_test <network host> <template folder>

#include "app/startup.hpp"
#include "tests/support/gtk_input.hpp"
#include "veltrane/config.hpp"

#include <gtk/gtk.h>
#include <sys/prctl.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using brisklore::Json;

// The outside view: the web view laid over the page's in the window's overlay.
GtkWidget* outside_view(GtkWidget** toplevel) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        if (!gtk_widget_get_visible(GTK_WIDGET(w->data)) || child == nullptr || !GTK_IS_OVERLAY(child)) continue;
        GList* children = gtk_container_get_children(GTK_CONTAINER(child));
        if (children != nullptr && children->next != nullptr) {
            found = GTK_WIDGET(children->next->data);
            *toplevel = GTK_WIDGET(w->data);
        }
        g_list_free(children);
    }
    g_list_free(windows);
    return found;
}

struct Keys {
    std::string tag;
    std::vector<std::string> names;
};

gboolean type_into_outside(gpointer data) {
    const std::unique_ptr<Keys> keys(static_cast<Keys*>(data));
    GtkWidget* toplevel = nullptr;
    GtkWidget* view = outside_view(&toplevel);
    gboolean loading = TRUE;
    if (view != nullptr) g_object_get(view, "is-loading", &loading, nullptr);
    if (view == nullptr || loading || !gtk_widget_get_realized(view)) {
        std::cout << "OUTSIDE " << keys->tag << " not-ready" << std::endl;
        return G_SOURCE_REMOVE;
    }
    gtk_widget_grab_focus(view);
    brisklore::testing::type_keys(toplevel, keys->names);
    std::cout << "OUTSIDE " << keys->tag << " sent" << std::endl;
    return G_SOURCE_REMOVE;
}

gboolean type_on_window(gpointer data) {
    const std::unique_ptr<Keys> keys(static_cast<Keys*>(data));
    if (GtkWidget* toplevel = brisklore::testing::shown_toplevel()) brisklore::testing::type_keys(toplevel, keys->names);
    std::cout << "KEYS sent" << std::endl;
    return G_SOURCE_REMOVE;
}

gboolean close_windows(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) gtk_window_close(GTK_WINDOW(w->data));
    }
    g_list_free(windows);
    return G_SOURCE_REMOVE;
}

void report(const std::string& name, const Json& value) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::cout << "REPORT " << name << ' ' << veltrane::to_json_text(value) << std::endl;
}

void report_shown(brisklore::AppContext& context) {
    const auto window = context.window();
    if (!window) return;
    const brisklore::Image image = window->screenshot();
    std::set<std::uint32_t> colours;
    for (std::size_t at = 0; at + 2 < image.rgb.size() && colours.size() < 16; at += 3) {
        colours.insert(std::uint32_t(image.rgb[at]) << 16 | std::uint32_t(image.rgb[at + 1]) << 8 | image.rgb[at + 2]);
    }
    report("shown", Json{{"width", image.width}, {"height", image.height}, {"colours", colours.size()}});
}

// The reader holds the context: it reads on after the run has ended.
void read_commands(std::shared_ptr<brisklore::AppContext> context) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "close-window") {
            g_idle_add(&close_windows, nullptr);
        } else if (line == "shown") {
            try {
                report_shown(*context);
            } catch (const std::exception&) {  // not shown yet, or the run has ended
            }
        } else if (line == "state") {
            try {
                if (const auto window = context->window()) {
                    const brisklore::WindowState state = window->state();
                    report("state", Json{{"minimized", state.minimized}, {"focused", state.focused}});
                }
            } catch (const std::exception&) {
            }
        } else if (line.rfind("outside-keys ", 0) == 0) {
            auto keys = std::make_unique<Keys>();
            std::istringstream words(line.substr(13));
            words >> keys->tag;
            for (std::string name; words >> name;) keys->names.push_back(name);
            g_idle_add(&type_into_outside, keys.release());
        } else if (line.rfind("keys ", 0) == 0) {
            auto keys = std::make_unique<Keys>();
            std::istringstream words(line.substr(5));
            for (std::string name; words >> name;) keys->names.push_back(name);
            g_idle_add(&type_on_window, keys.release());
        } else if (line.rfind("page ", 0) == 0) {
            try {
                if (auto window = context->window()) window->evaluate_script(line.substr(5));
            } catch (const std::exception&) {  // the run has ended
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: app_under_test <network host> <template folder>\n");
        return 2;
    }
    const auto context = std::make_shared<brisklore::AppContext>();
    veltrane::ClientConfig config;
    config.network = argv[1];
    config.default_network = argv[1];
    context->set_client_config(config);
    brisklore::AppSetup setup;
    setup.template_dir = argv[2];
    const char* desktop = std::getenv("BRISKLORE_TEST_DESKTOP");
    setup.desktop_session = desktop != nullptr && std::string(desktop) == "1";
    setup.stand_in_operations.emplace("dumpable", [](const Json&) { return Json(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)); });
    setup.stand_in_operations.emplace("report", [](const Json& args) {
        report(args.at(0).get<std::string>(), args.size() > 1 ? args.at(1) : Json());
        return Json();
    });
    std::thread(read_commands, context).detach();
    const int status = brisklore::run_app(*context, setup);
    context->set_window(nullptr);  // the window goes here, on its own thread
    return status;
}
