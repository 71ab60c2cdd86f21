// brisklore: the desktop client of a cell.

#include "app/startup.hpp"

int main() {
    brisklore::AppContext context;
    brisklore::AppSetup setup;
    setup.template_dir = brisklore::application_folder(brisklore::program_path()) / "templates";
    return brisklore::run_app(context, setup);
}
