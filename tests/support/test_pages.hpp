#pragma once
// Stand-ins for the application's page templates, under their names, for tests that need the
// pages to be loaded, not to look like anything.

#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <string>

namespace brisklore::testing {

enum class TestPages {
    // Each page's body is its name and the variables it was rendered with, as text.
    showing_variables,
    // Each page reports its name and page data through the bridge's report().
    reporting,
    // As reporting, and the splash page moves on at once (splash_loaded()).
    reporting_splash_moves_on,
};

inline void write_test_pages(const std::filesystem::path& dir, TestPages kind) {
    using veltrane::testing::write_file;
    if (kind == TestPages::showing_variables) {
        const auto page = [](const std::string& body) {
            return "<!doctype html><html><head></head><body>" + body + "</body></html>";
        };
        write_file(dir / "splash.html", page("splash"));
        write_file(dir / "home.html", page("home"));
        write_file(dir / "tx.html", page("tx host={{host}} operator={{operator}} type={{cell_type}} dns={{dns_status}} "
                                         "legal={{legal_status}} cells={{#cells}}[{{cell_id}}:{{operator}}:{{dns}}:"
                                         "{{legal}}]{{/cells}}"));
        write_file(dir / "unlock.html", page("unlock"));
        write_file(dir / "settings.html", page("settings host={{host}} dns={{dns_status}} legal={{legal_status}}"));
        return;
    }
    for (const std::string name : {"splash", "home", "tx", "unlock", "settings"}) {
        const std::string moves_on =
            name == "splash" && kind == TestPages::reporting_splash_moves_on ? "\nbridge.splash_loaded();" : "";
        write_file(dir / (name + ".html"), R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<script type="application/json" id="page-data" nonce="{{nonce}}">{{{page_data}}}</script>
<script nonce="{{nonce}}">
bridge.report('page', {name: ')" + name + R"(', data: JSON.parse(document.getElementById('page-data').textContent)});)" +
                                               moves_on + R"(
</script></body></html>)");
    }
}

}  // namespace brisklore::testing
