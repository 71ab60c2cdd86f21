/*
 * Converts each preference between its value and the name the settings JSON stores, and keeps one
 * copy of the preferences in memory behind a mutex. Both get and set call _load first. _load turns
 * an empty path into the default one and reads the file only once per store, so every later call
 * uses the copy in memory. set writes the whole file before it updates that copy, so a throw
 * leaves the old choices in place.
 */
#include "app/runtime/preferences.hpp"

#include "app/app_log.hpp"
#include "veltrane/durable_file.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace brisklore {
namespace {

namespace fs = std::filesystem;
using veltrane::Json;

// The first pair is also the fallback that notification_content_name returns for a value not in
// the table.
constexpr std::array<std::pair<NotificationContent, std::string_view>, 3> content_names{{
    {NotificationContent::sender_and_text, "sender_and_text"},
    {NotificationContent::sender_only, "sender_only"},
    {NotificationContent::nothing, "nothing"},
}};

// These are the only counts auto_lock_from_name accepts: a stored "30" gives nothing, so
// preferences_from_json keeps the default of 15 minutes.
constexpr std::array<int, 4> auto_lock_minutes{1, 5, 15, 60};

// The file's text, at most one byte over the limit, so that a larger file is seen as such
// without reading it whole.
std::string read_limited(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot be opened");
    // The buffer holds 65537 bytes. A file of exactly 65536 bytes passes, while a 70000-byte file
    // fills the buffer and is rejected. A short read sets only eof and fail, which is why only
    // bad() counts as an error.
    std::string text(PreferencesStore::max_file_size + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) throw std::runtime_error("cannot be read");
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > PreferencesStore::max_file_size) throw std::runtime_error("is too large");
    return text;
}

}  // namespace

std::string_view notification_content_name(NotificationContent content) {
    for (const auto& [value, name] : content_names) {
        if (value == content) return name;
    }
    return content_names.front().second;
}

std::optional<NotificationContent> notification_content_from_name(std::string_view name) {
    for (const auto& [value, known] : content_names) {
        if (known == name) return value;
    }
    return std::nullopt;
}

std::string auto_lock_name(std::optional<std::chrono::minutes> minutes) {
    return minutes ? std::to_string(minutes->count()) : "never";
}

std::optional<std::optional<std::chrono::minutes>> auto_lock_from_name(std::string_view name) {
    // The outer optional is engaged and the inner one is empty; this is "never", not an unknown
    // name.
    if (name == "never") return std::optional<std::chrono::minutes>();
    for (const int m : auto_lock_minutes) {
        if (name == std::to_string(m)) return std::optional<std::chrono::minutes>(std::chrono::minutes(m));
    }
    return std::nullopt;
}

Json preferences_json(const Preferences& preferences) {
    return Json{{"notification_content", notification_content_name(preferences.notification_content)},
                {"auto_lock", auto_lock_name(preferences.auto_lock)}};
}

// Members that are missing, not strings or not known names are skipped without a warning, so
// {"auto_lock": 5} keeps 15 minutes.
Preferences preferences_from_json(const Json& value) {
    if (!value.is_object()) throw std::runtime_error("is not a JSON object");
    Preferences out;
    if (const auto it = value.find("notification_content"); it != value.end() && it->is_string()) {
        if (const auto content = notification_content_from_name(it->get_ref<const std::string&>())) {
            out.notification_content = *content;
        }
    }
    if (const auto it = value.find("auto_lock"); it != value.end() && it->is_string()) {
        if (const auto lock = auto_lock_from_name(it->get_ref<const std::string&>())) out.auto_lock = *lock;
    }
    return out;
}

fs::path default_preferences_path() {
    // Only an absolute XDG_CONFIG_HOME counts; a relative one is to be ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config) / "brisklore" / "settings.json";
    const char* home = std::getenv("HOME");
    // With HOME unset the path becomes relative and is resolved against the working directory.
    return fs::path(home != nullptr ? home : "") / ".config" / "brisklore" / "settings.json";
}

PreferencesStore::PreferencesStore(fs::path path) : _path(std::move(path)) {}

void PreferencesStore::_load() {
    if (_preferences) return;
    if (_path.empty()) _path = default_preferences_path();
    // The defaults are stored before reading, so a failed read is not tried again on later calls.
    _preferences = Preferences{};
    std::error_code ec;
    // If exists() itself fails, ec is set and the read below is attempted; its error then produces
    // the warning.
    if (!fs::exists(_path, ec) && !ec) return;
    try {
        _preferences = preferences_from_json(veltrane::parse_json(read_limited(_path)));
    } catch (const veltrane::JsonInputError&) {
        app_log().warn("The settings file {} is not JSON; the default settings apply", _path.string());
    } catch (const std::exception& e) {
        // The reason from read_limited continues the sentence, e.g. "The settings file X is too
        // large; the default settings apply".
        app_log().warn("The settings file {} {}; the default settings apply", _path.string(), e.what());
    }
}

Preferences PreferencesStore::get() {
    std::lock_guard lock(_mutex);
    _load();
    return *_preferences;
}

void PreferencesStore::set(const Preferences& preferences) {
    std::lock_guard lock(_mutex);
    _load();
    // _load has already resolved _path, so the parent is the real config folder even when the
    // store was built with no path.
    fs::create_directories(_path.parent_path());
    veltrane::write_file_atomically(_path, veltrane::to_json_text(preferences_json(preferences), 2) + "\n",
                                    veltrane::FileAccess::owner_only);
    _preferences = preferences;
}

}  // namespace brisklore
