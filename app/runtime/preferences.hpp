#pragma once
// The user's choices of how the program behaves on the desktop, kept in the user's config
// folder ($XDG_CONFIG_HOME/brisklore/settings.json, else ~/.config/brisklore/settings.json).
// The file is read once, at the first question, and written whole at each change; a missing
// file gives the defaults, an unreadable or broken one the defaults and one WARNING.

#include "veltrane/json_text.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brisklore {

// What a desktop notification of a cell message shows.
enum class NotificationContent {
    sender_and_text,  // the sender as the title, the text as the body
    sender_only,      // the sender as the title, no body
    nothing,          // "New message" and nothing else
};

struct Preferences {
    NotificationContent notification_content = NotificationContent::sender_and_text;
    // Minutes without input in the window before the vault locks; none: never.
    std::optional<std::chrono::minutes> auto_lock = std::chrono::minutes(15);

    bool operator==(const Preferences&) const = default;
};

// The names of the choices, as the file and the settings page write them.
// Notification content: "sender_and_text", "sender_only", "nothing".
// Automatic lock: "1", "5", "15", "60", "never".
std::string_view notification_content_name(NotificationContent content);
std::optional<NotificationContent> notification_content_from_name(std::string_view name);
std::string auto_lock_name(std::optional<std::chrono::minutes> minutes);
// The choice named, or nothing for a name that is none of the choices (the outer optional).
std::optional<std::optional<std::chrono::minutes>> auto_lock_from_name(std::string_view name);

// The file's JSON and back. Reading takes each known member that holds one of its choices and
// keeps the default for any other; it throws std::runtime_error for a value that is not an
// object.
veltrane::Json preferences_json(const Preferences& preferences);
Preferences preferences_from_json(const veltrane::Json& value);

// The settings file of the user, from the environment at the time of the call.
std::filesystem::path default_preferences_path();

// The preferences of a run: read at the first question, kept in memory, written at each change.
// Safe from any thread.
class PreferencesStore {
public:
    // The file at `path`, or at default_preferences_path() at the first use when empty.
    explicit PreferencesStore(std::filesystem::path path = {});
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    Preferences get();
    // Writes the file (owner-only, crash-safe) and then keeps the new choices; throws
    // std::filesystem::filesystem_error when the file cannot be written, keeping the old ones.
    void set(const Preferences& preferences);

    // The largest settings file read; a larger one counts as broken.
    static constexpr std::uintmax_t max_file_size = 64 * 1024;

private:
    std::mutex _mutex;
    std::filesystem::path _path;
    std::optional<Preferences> _preferences;

    void _load();
};

}  // namespace brisklore
