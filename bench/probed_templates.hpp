#pragma once
// The application's own page templates, copied for a benchmark's child with a script of the
// benchmark's added at the end of some pages' bodies: how the child's pages tell the parent
// what they did.

#include "tests/support/test_paths.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace veltrane::bench {

// Copies the templates to `to`; `probes` maps a page's name ("tx") to the script it gains.
inline void copy_probed_templates(const std::filesystem::path& to, const std::map<std::string, std::string>& probes) {
    namespace fs = std::filesystem;
    fs::create_directories(to);
    fs::copy(testing::source_dir() / "templates", to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const auto& [name, probe] : probes) {
        const fs::path page = to / (name + ".html");
        std::ifstream in(page);
        std::string html((std::istreambuf_iterator<char>(in)), {});
        const auto body_end = html.rfind("</body>");
        html.insert(body_end == std::string::npos ? html.size() : body_end, probe);
        std::ofstream(page, std::ios::trunc) << html;
    }
}

}  // namespace veltrane::bench
