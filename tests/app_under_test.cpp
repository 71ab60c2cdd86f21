// The application as a test runs it: the same set-up, first-page choice, window and final
// clean-up as the program, with three differences that only tests need. The network host and
// the template folder come from the command line (the program itself has no configuration);
// the pages may report through an extra bridge operation "report", printed as
// "REPORT <name> <json>" on standard output; and lines on standard input drive it:
//   close-window    asks the window to close, as the window manager's close button does
//   page <script>   runs a script in the page (for instance "bridge.close()")
//   shown           reports what the window draws: "REPORT shown {width, height, colours}",
//                   colours counting up to 16 (a window that draws nothing yet has one)
// A fourth operation, "dumpable", answers whether the process may dump core.
//
//     app_under_test <network host> <template folder>

#include "app/startup.hpp"
#include "veltrane/config.hpp"

#include <gtk/gtk.h>
#include <sys/prctl.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>

namespace {

using brisklore::Json;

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

void report_shown() {
    const auto window = brisklore::main_window();
    if (!window) return;
    const brisklore::Image image = window->screenshot();
    std::set<std::uint32_t> colours;
    for (std::size_t at = 0; at + 2 < image.rgb.size() && colours.size() < 16; at += 3) {
        colours.insert(std::uint32_t(image.rgb[at]) << 16 | std::uint32_t(image.rgb[at + 1]) << 8 | image.rgb[at + 2]);
    }
    report("shown", Json{{"width", image.width}, {"height", image.height}, {"colours", colours.size()}});
}

void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "close-window") {
            g_idle_add(&close_windows, nullptr);
        } else if (line == "shown") {
            try {
                report_shown();
            } catch (const std::exception&) {  // not shown yet, or the run has ended
            }
        } else if (line.rfind("page ", 0) == 0) {
            try {
                if (auto window = brisklore::main_window()) window->evaluate_script(line.substr(5));
            } catch (const std::logic_error&) {  // the run has ended: no context any more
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
    veltrane::set_default_network_host(argv[1]);
    brisklore::AppContext context;
    brisklore::AppSetup setup;
    setup.template_dir = argv[2];
    setup.extra_operations = [](brisklore::Api&, brisklore::BridgeOperations& operations) {
        operations.emplace("dumpable", [](const Json&) { return Json(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)); });
        operations.emplace("report", [](const Json& args) {
            report(args.at(0).get<std::string>(), args.size() > 1 ? args.at(1) : Json());
            return Json();
        });
    };
    std::thread(read_commands).detach();
    return brisklore::run_app(context, setup);
}
