#pragma once
// The page templates: loaded once from the template folder, each render a fresh page.
// Every value is escaped for its place; each render carries a fresh script nonce so that only
// our own <script> blocks run in the page.

#include "veltrane/json_text.hpp"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brisklore {

// A template that is missing or cannot be parsed.
class TemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PageRenderer {
public:
    // The five pages every run needs, loaded in this order.
    static constexpr std::string_view REQUIRED[] = {"splash.html", "home.html", "tx.html", "unlock.html",
                                                    "settings.html"};

    // Loads the required pages and the partials from `template_dir`; throws TemplateError for
    // the first one missing, and unless told to check later, for the first one broken.
    enum class Check { now, later };
    explicit PageRenderer(std::filesystem::path template_dir, Check check = Check::now);
    // Parses what was loaded; throws TemplateError for the first partial or page broken.
    void check() const;
    ~PageRenderer();

    // Renders a loaded page, or an optional one (such as test_html_sdk.html) read now.
    // `variables` is a JSON object. Throws TemplateError for an unknown or broken page.
    std::string render(std::string_view name, const veltrane::Json& variables = veltrane::Json::object()) const;

    const std::filesystem::path& template_dir() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// JSON text that may stand inside a <script> element: `<`, `>` and `&` written as \u escapes
// (every character outside ASCII, U+2028 and U+2029 among them, already is).
std::string script_safe_json(const veltrane::Json& value);

}  // namespace brisklore
