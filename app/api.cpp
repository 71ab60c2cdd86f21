/*
 * Holds the window and the page template, keeps at most one decrypted credentials folder and its
 * folder lock, and builds the bridge's operation table. The folder and its lock live under
 * _temp_mutex, and they are always swapped together in one locked step. Removing a folder happens
 * outside the mutex, while the lock being released is still held in a local. operations() gathers
 * the five registration helpers into one table, and bridge_argument turns positional arguments
 * into values.
 */
#include "app/api.hpp"

#include "app/app_log.hpp"
#include "app/credential_vault.hpp"

namespace brisklore {

Api::Api(std::shared_ptr<Window> window, std::string target_template)
    : window(std::move(window)), target_template(std::move(target_template)) {}

std::optional<std::string> Api::temp_credentials_dir() const {
    std::lock_guard lock(_temp_mutex);
    return _temp_credentials_dir;
}

void Api::set_temp_credentials_dir(std::optional<std::string> folder) {
    // This returns early when the same folder is already remembered, so no second lock is made and
    // the folder is not removed. The getter takes the mutex itself, so it is called before the
    // lock_guard below.
    if (folder && temp_credentials_dir() == folder) return;  // already remembered and locked
    std::unique_ptr<DecryptedFolderLock> held;
    if (folder) {
        try {
            // The lock is made before the mutex is taken. If it throws, the folder is still
            // remembered, with no lock.
            held = std::make_unique<DecryptedFolderLock>(*folder);
        } catch (const std::exception& e) {
            // The folder still works; only the sweep of a later run could not tell it is in use.
            app_log().warn("Cannot lock the decrypted folder: {}", e.what());
        }
    }
    const std::optional<std::string> next = folder;
    std::optional<std::string> previous;
    std::unique_ptr<DecryptedFolderLock> previous_lock;
    {
        std::lock_guard lock(_temp_mutex);
        previous = std::exchange(_temp_credentials_dir, std::move(folder));
        previous_lock = std::exchange(_temp_lock, std::move(held));
    }
    // Cleanup runs outside the mutex. It is skipped when there was no previous folder or the
    // folder did not change. For example, previous "/a" with next nullopt removes "/a".
    if (previous && previous != next) CredentialVault::cleanup_temp(*previous);
}

void Api::remove_temp_credentials_dir() {
    std::optional<std::string> folder;
    std::unique_ptr<DecryptedFolderLock> held;
    {
        std::lock_guard lock(_temp_mutex);
        folder = std::exchange(_temp_credentials_dir, std::nullopt);
        // The lock moves into held and is released at return, after the cleanup below.
        held = std::move(_temp_lock);
    }
    // Removed while still locked, so no sweep can meet it half gone.
    if (folder) CredentialVault::cleanup_temp(*folder);
}

BridgeOperations Api::operations() {
    BridgeOperations operations;
    _register_window_operations(operations);
    _register_onboarding_operations(operations);
    _register_settings_operations(operations);
    _register_console_operations(operations);
    _register_sync_operations(operations);
    return operations;
}

// Any missing argument becomes null. For example, args [1,2] with index 2 gives null, and args
// that are not an array give null for any index.
Json bridge_argument(const Json& args, std::size_t index) {
    if (!args.is_array() || index >= args.size()) return nullptr;
    return args[index];
}

}  // namespace brisklore
