/*
 * Loads page templates and partials from a folder, checks them, and renders pages with kainjow
 * mustache from a JSON object of variables. Each render adds a fresh base64 nonce made from 16
 * OpenSSL random bytes, the variables again as script-safe JSON under page_data, and a content
 * security policy meta tag inserted right after the first <head> tag, whose script-src allows only
 * that nonce. Impl holds the folder, the required pages' texts and the partials; PageContext lets
 * templates reach partials only from that map. A page that is not required is read and checked on
 * every render.
 */
#include "app/bridge/page_renderer.hpp"

#include "app/webview/window.hpp"

#include "veltrane/base64.hpp"

#include <kainjow/mustache.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace brisklore {
namespace fs = std::filesystem;
namespace mstch = kainjow::mustache;
using veltrane::Json;

namespace {

// The policy is split around the nonce so that each render joins the two halves with its own
// nonce.
constexpr std::string_view csp_before_nonce =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'nonce-";
constexpr std::string_view csp_after_nonce =
    "'; style-src 'unsafe-inline'; default-src 'none'; img-src data: blob:; font-src data:; "
    "frame-src 'self' about: data:; child-src about: data:; base-uri 'none'; form-action 'none'; "
    "object-src 'none'; connect-src 'none'\">";

// Where the content policy goes: right after the first <head> tag, or npos without one.
std::size_t after_head_tag(std::string_view html) {
    // Tests every '<' whose next four characters are "head" in any case; the tag counts only when
    // '>' or whitespace follows, so "<header>" is skipped. For "<HEAD lang=x>" the result is the
    // index just past its '>'.
    for (std::size_t at = 0; at + 5 <= html.size(); ++at) {
        if (html[at] != '<') continue;
        std::string tag(html.substr(at + 1, 4));
        std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
        if (tag != "head") continue;
        const std::size_t next = at + 5;
        // Text ending right after "<head" holds no closing '>', so there is no place to insert.
        if (next >= html.size()) return std::string_view::npos;
        if (html[next] != '>' && !std::isspace(static_cast<unsigned char>(html[next]))) continue;
        const std::size_t close = html.find('>', next);
        // An unclosed head tag gives npos, which every caller treats as no head at all.
        return close == std::string_view::npos ? close : close + 1;
    }
    return std::string_view::npos;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Any failure to open, whatever its cause, is reported as not found.
    if (!in) throw TemplateError("Template not found: " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error on the file stream itself is reported here.
    if (in.bad()) throw TemplateError("Template cannot be read: " + path.string());
    return text.str();
}

// A template name is a plain file name inside the folder.
bool is_plain_name(std::string_view name) {
    // Rejects empty names, "." and "..", and any name with '/' or NUL, so the path built from it
    // is a file directly inside the template folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Numbers become text so that mustache prints them as written: 42 gives "42", floats go through
// float_text. Null becomes false, so a section on a null value renders nothing.
mstch::data to_data(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            mstch::data out{mstch::data::type::object};
            for (const auto& [key, member] : value.items()) out.set(key, to_data(member));
            return out;
        }
        case Json::value_t::array: {
            mstch::data out{mstch::data::type::list};
            for (const auto& item : value) out.push_back(to_data(item));
            return out;
        }
        case Json::value_t::string: return mstch::data{value.get<std::string>()};
        case Json::value_t::boolean: return mstch::data{value.get<bool>()};
        case Json::value_t::number_integer: return mstch::data{std::to_string(value.get<std::int64_t>())};
        case Json::value_t::number_unsigned: return mstch::data{std::to_string(value.get<std::uint64_t>())};
        case Json::value_t::number_float: return mstch::data{veltrane::float_text(value.get<double>())};
        default: return mstch::data{false};  // null
    }
}

// Partials come from the partials folder only, never from a variable of the same name.
class PageContext : public mstch::context<std::string> {
public:
    PageContext(const mstch::data* data, const std::map<std::string, mstch::data, std::less<>>& partials)
        : mstch::context<std::string>(data), _partials(partials) {}

    // Resolves {{> name}} only from the loaded partials; an unknown name gives nullptr and renders
    // nothing, which check_partials_used refuses at load time.
    const mstch::data* get_partial(const std::string& name) const override {
        const auto found = _partials.find(name);
        return found == _partials.end() ? nullptr : &found->second;
    }

private:
    // Refers to the Impl's map, so a PageContext must not outlive the renderer that made it;
    // render keeps it local.
    const std::map<std::string, mstch::data, std::less<>>& _partials;
};

std::string fresh_nonce() {
    unsigned char bytes[16];
    // RAND_bytes returns 1 on success; any other result throws rather than render a page without a
    // random nonce.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the page nonce");
    // 16 bytes encode to 24 base64 characters, the last two being "=" padding.
    return veltrane::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

// Only '<', '>' and '&' are rewritten, so text such as "</script>" inside a value cannot close the
// script element, while the JSON still parses to the same value.
std::string script_safe_json(const Json& value) {
    const std::string text = veltrane::to_json_text(value);
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;  // U+2028 and U+2029 are already written as \u escapes
        }
    }
    return out;
}

struct PageRenderer::Impl {
    fs::path template_dir;
    // The required pages' texts, keyed by file name.
    std::map<std::string, std::string, std::less<>> pages;
    // Keyed by the file's stem: partials/titlebar.mustache is found as "titlebar".
    std::map<std::string, mstch::data, std::less<>> partials;

    // Parses `text` once to report a broken template when it is loaded.
    void check(const std::string& name, const std::string& text) const {
        mstch::mustache parsed{text};
        if (!parsed.is_valid()) throw TemplateError("Template " + name + " cannot be parsed: " + parsed.error_message());
        // A page without a head would also fail at render; checking here reports it when the page
        // is loaded.
        if (after_head_tag(text) == std::string::npos) throw TemplateError("Template " + name + " has no <head> tag");
        check_partials_used("Template " + name, text);
    }

    // A partial that is not there would render as nothing: a page without its styles or its
    // script, which looks like a page and works as none.
    // `what` names the text: "Template tx.html", "Partial titlebar".
    void check_partials_used(const std::string& what, std::string_view text) const {
        // Finds every "{{>" tag and trims its name, so "{{> titlebar }}" looks up "titlebar". Only
        // the default delimiters are recognised.
        for (std::size_t at = text.find("{{>"); at != std::string_view::npos; at = text.find("{{>", at + 3)) {
            const std::size_t close = text.find("}}", at + 3);
            if (close == std::string_view::npos) return;  // the parse has refused it already
            std::string_view partial = text.substr(at + 3, close - at - 3);
            while (!partial.empty() && std::isspace(static_cast<unsigned char>(partial.front()))) partial.remove_prefix(1);
            while (!partial.empty() && std::isspace(static_cast<unsigned char>(partial.back()))) partial.remove_suffix(1);
            if (!partials.contains(partial)) {
                throw TemplateError(what + " uses the partial " + std::string(partial) + ", which is missing");
            }
        }
    }

    std::string render(const std::string& name, const std::string& text, const Json& variables) const {
        if (!variables.is_object()) throw TemplateError("Page variables of " + name + " are not an object");
        // nonce, page_data and agent_payload_check are set after the variables' own members, so a
        // variable with one of these names is overwritten.
        const std::string nonce = fresh_nonce();
        mstch::data data = to_data(variables);
        data.set("nonce", nonce);
        data.set("page_data", script_safe_json(variables));
        data.set("agent_payload_check", agent_payload_check_script());
        // The stored text is the raw template, so it is parsed again on every render.
        mstch::mustache page{text};
        if (!page.is_valid()) throw TemplateError("Template " + name + " cannot be parsed: " + page.error_message());
        PageContext context(&data, partials);
        std::ostringstream out;
        page.render(context, out);
        // Errors during rendering show up in the same validity flag, so it is checked a second
        // time after page.render.
        if (!page.is_valid()) throw TemplateError("Template " + name + " cannot be rendered: " + page.error_message());
        std::string html = out.str();
        // The head is searched in the rendered output, because variables and partials move where
        // it falls.
        const std::size_t at = after_head_tag(html);
        if (at == std::string::npos) throw TemplateError("Page " + name + " has no <head> tag");
        std::string policy;
        policy += csp_before_nonce;
        policy += nonce;
        policy += csp_after_nonce;
        // The policy becomes the first thing inside the head, ahead of any script of the page.
        html.insert(at, policy);
        return html;
    }
};

// Partials load first so that the page checks can see them. A missing partials folder simply means
// no partials, and an is_directory failure is kept in `error` instead of throwing.
PageRenderer::PageRenderer(fs::path template_dir, Check check) : _impl(std::make_unique<Impl>()) {
    _impl->template_dir = std::move(template_dir);
    const fs::path partial_dir = _impl->template_dir / "partials";
    std::error_code error;
    if (fs::is_directory(partial_dir, error)) {
        for (const auto& entry : fs::directory_iterator(partial_dir)) {
            // Only regular files with the .mustache extension count as partials; other files in
            // the folder are ignored.
            if (!entry.is_regular_file() || entry.path().extension() != ".mustache") continue;
            _impl->partials.emplace(entry.path().stem().string(), mstch::data{read_file(entry.path())});
        }
    }
    for (const auto name : REQUIRED) {
        const std::string key(name);
        // read_file throws TemplateError for the first required page missing, following REQUIRED's
        // order.
        _impl->pages.emplace(key, read_file(_impl->template_dir / key));
    }
    // With Check::later, parsing waits until the caller calls check().
    if (check == Check::now) this->check();
}

// Parsing is most of the loading's time: the program shows its splash before it.
void PageRenderer::check() const {
    // Partials are checked before pages, so a broken partial is reported ahead of any page that
    // uses it.
    for (const auto& [name, partial] : _impl->partials) {
        mstch::mustache parsed{partial.string_value()};
        if (!parsed.is_valid()) throw TemplateError("Partial " + name + " cannot be parsed: " + parsed.error_message());
        _impl->check_partials_used("Partial " + name, partial.string_value());
    }
    for (const auto name : REQUIRED) {
        const std::string key(name);
        _impl->check(key, _impl->pages.at(key));
    }
}

PageRenderer::~PageRenderer() = default;

// A loaded page renders from memory. Any other name is read from disk and checked on every call,
// so such a page is never cached.
std::string PageRenderer::render(std::string_view name, const Json& variables) const {
    const auto loaded = _impl->pages.find(name);
    const std::string key(name);
    if (loaded != _impl->pages.end()) return _impl->render(key, loaded->second, variables);
    if (!is_plain_name(name)) throw TemplateError("Not a template name: " + key);
    const std::string text = read_file(_impl->template_dir / key);
    _impl->check(key, text);
    return _impl->render(key, text, variables);
}

const fs::path& PageRenderer::template_dir() const {
    return _impl->template_dir;
}

}  // namespace brisklore
