#include "app/vault/credential_vault.hpp"

#include "app/app_log.hpp"
#include "app/vault/safe_archive.hpp"
#include "veltrane/config.hpp"
#include "veltrane/credential_files.hpp"
#include "veltrane/crypto/aead.hpp"
#include "veltrane/json_text.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brisklore {
namespace {

namespace fs = std::filesystem;
using veltrane::Json;

// Wipes a key when it goes out of scope.
struct KeyWiper {
    CredentialVault::Key& key;
    ~KeyWiper() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::vector<unsigned char> random_bytes(std::size_t n) {
    std::vector<unsigned char> out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("Random source failed");
    return out;
}

// The archive sealed under the key: ciphertext followed by the tag.
std::vector<unsigned char> seal(const CredentialVault::Key& key, std::span<const unsigned char> nonce,
                                std::span<const unsigned char> plaintext) {
    std::vector<unsigned char> out(plaintext.size() + CredentialVault::TAG_SIZE);
    veltrane::aead_seal(key, nonce, plaintext, out);
    return out;
}

// Nothing when the tag does not verify.
std::optional<SecretBytes> open_sealed(const CredentialVault::Key& key, std::span<const unsigned char> nonce,
                                       std::span<const unsigned char> sealed) {
    if (sealed.size() < CredentialVault::TAG_SIZE) return std::nullopt;
    SecretBytes out(sealed.size() - CredentialVault::TAG_SIZE);
    if (!veltrane::aead_open(key, nonce, sealed, out)) return std::nullopt;
    return out;
}

bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The lockout record as the vault trusts it. The file is the user's own and may have been
// edited: the count is clamped to 0..MAX_ATTEMPTS, and a record that cannot be read or is
// not the record counts as malformed.
struct LockoutRecord {
    Json stored = Json::object();  // the whole object, unknown keys included
    int attempts = 0;
    double until = 0;
    int lockouts = 0;  // lockouts served since the last successful unlock
};

enum class RecordState { missing, malformed, valid };

// A number of the record, finite; a missing one reads as 0.
std::optional<double> number_field(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return 0.0;
    if (!it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

RecordState read_lockout(const fs::path& path, LockoutRecord& out) {
    std::string text;
    try {
        const SecretBytes bytes = read_whole_file(path);
        text.assign(bytes.begin(), bytes.end());
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return RecordState::missing;
        return RecordState::malformed;  // unreadable: a folder in its place, no permission
    }
    try {
        out.stored = Json::parse(text);
    } catch (const Json::parse_error&) {
        return RecordState::malformed;
    }
    if (!out.stored.is_object()) return RecordState::malformed;
    const auto attempts = number_field(out.stored, "attempts");
    const auto until = number_field(out.stored, "lockout_until");
    const auto lockouts = number_field(out.stored, "lockouts");
    if (!attempts || !until || !lockouts) return RecordState::malformed;
    out.attempts = static_cast<int>(std::clamp(*attempts, 0.0, double(CredentialVault::MAX_ATTEMPTS)));
    out.until = *until;
    out.lockouts = static_cast<int>(std::clamp(*lockouts, 0.0, double(CredentialVault::LOCKOUT_STEPS.size())));
    return RecordState::valid;
}

// Why a file could not be written, and what the user can do about it.
std::pair<std::string, std::string> write_failure(const std::error_code& code) {
    if (code == std::errc::no_space_on_device || code.value() == EDQUOT) {
        return {"the disk is full", "Free some space and try again."};
    }
    if (code == std::errc::read_only_file_system) return {"the disk is read-only", "Make it writable and try again."};
    if (code == std::errc::operation_not_permitted || code == std::errc::permission_denied) {
        return {"the folder may not be written (" + code.message() + ")", "Make it writable and try again."};
    }
    return {code.message(), "Try again once it can be written."};
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

VaultDamagedError::VaultDamagedError(const fs::path& bundle, std::uintmax_t size)
    : UnlockRefused("the vault file " + bundle.string() + " is damaged: it holds " + std::to_string(size) +
                    " bytes, " +
                    (size < CredentialVault::MIN_BUNDLE_SIZE ? "too few for sealed credentials"
                                                             : "far more than sealed credentials take") +
                    ". It was left as it is and no attempt was counted; restore it from a "
                    "backup, or choose \"Forgot password?\" to connect your cell again from its recovery phrase.") {}

AttemptNotCountedError::AttemptNotCountedError(const std::error_code& cause, const fs::path& folder)
    : UnlockRefused([&] {
          const auto [reason, advice] = write_failure(cause);
          return "this attempt could not be counted, so the password was not checked: " + reason + " (in " +
                 folder.string() + "). " + advice;
      }()) {}

PlainFilesLeftError::PlainFilesLeftError(const fs::path& folder, std::vector<std::string> files, const std::string& cause)
    : std::runtime_error("the vault password is set and the credentials are sealed, but " + joined(files) +
                         " could not be removed from " + folder.string() + " (" + cause + ")"),
      _files(std::move(files)),
      _left(joined(_files) + " could not be removed from " + folder.string() + " (" + cause + ")") {}

// Serialises the vault's work across threads and processes: an exclusive advisory lock on
// a lock file of its own, released when the descriptor closes. The file is opened for
// writing because NFS carries such locks as write locks; each lock opens it afresh, so two
// threads of one process exclude each other too. Without the folder there is nothing to
// guard.
class CredentialVault::FolderLock {
public:
    explicit FolderLock(const fs::path& lock_file) {
        _fd = UniqueFd(::open(lock_file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!_fd) {
            if (errno == ENOENT) return;
            throw_errno("cannot open lock file", lock_file);
        }
        while (::flock(_fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw_errno("cannot lock", lock_file);
        }
    }

private:
    UniqueFd _fd;
};

CredentialVault::CredentialVault() : CredentialVault(Options{}) {}

CredentialVault::CredentialVault(Options options)
    : CREDENTIALS_DIR(veltrane::home_credentials_folder()),
      ENCRYPTED_FILE(CREDENTIALS_DIR / "credentials.enc"),
      MARKER_FILE(CREDENTIALS_DIR / ".encrypted"),
      LOCKOUT_FILE(CREDENTIALS_DIR / ".lockout"),
      LOCK_FILE(CREDENTIALS_DIR / ".vault.lock"),
      _options(std::move(options)) {}

double CredentialVault::_now() const {
    if (_options.clock) return _options.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool CredentialVault::is_encrypted() const {
    return file_exists(MARKER_FILE) && file_exists(ENCRYPTED_FILE);
}

bool CredentialVault::has_credentials() const {
    veltrane::finish_credentials_replacement(CREDENTIALS_DIR);  // a connection cut short goes in whole first
    return is_encrypted() || file_exists(CREDENTIALS_DIR / ".env");
}

CredentialVault::Key CredentialVault::_derive_key(std::string_view password,
                                                  std::span<const unsigned char> salt) const {
    Key key{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(_options.iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1) {
        throw std::runtime_error("Key derivation failed");
    }
    return key;
}

void CredentialVault::encrypt(std::string_view password) {
    veltrane::create_credentials_folder(CREDENTIALS_DIR);
    FolderLock lock(LOCK_FILE);
    _encrypt(password);
}

void CredentialVault::_encrypt(std::string_view password) {
    veltrane::finish_credentials_replacement(CREDENTIALS_DIR);
    std::vector<ArchiveMember> members;
    std::vector<std::string> names;
    for (const auto name : CREDENTIAL_FILES) {
        const fs::path path = CREDENTIALS_DIR / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw_errno("cannot read", path);
        }
        members.push_back(ArchiveMember{std::string(name), read_whole_file(path), st.st_mode & 07777, st.st_mtim});
        names.emplace_back(name);
    }
    if (is_encrypted()) {
        // Only a whole set of files may replace the bundle: what it holds is not known here.
        if (members.empty()) throw std::runtime_error("Credentials are already encrypted");
        if (members.size() < CREDENTIAL_FILES.size()) {
            _finish_encrypt(password, names);
            return;
        }
    } else {
        std::vector<std::string> missing;
        for (const auto name : REQUIRED_FILES) {
            if (std::find(names.begin(), names.end(), name) == names.end()) missing.emplace_back(name);
        }
        if (!missing.empty()) {
            throw std::runtime_error("the cell's credentials are incomplete: " + joined(missing) +
                                     (missing.size() == 1 ? " is" : " are") + " missing in " +
                                     CREDENTIALS_DIR.string() + ", so nothing was sealed");
        }
    }

    const SecretBytes archive = build_tar_gz(members);
    const auto salt = random_bytes(SALT_SIZE);
    const auto nonce = random_bytes(NONCE_SIZE);
    Key key = _derive_key(password, salt);
    KeyWiper wipe{key};

    std::vector<unsigned char> bundle;
    bundle.reserve(SALT_SIZE + NONCE_SIZE + archive.size() + TAG_SIZE);
    bundle.insert(bundle.end(), salt.begin(), salt.end());
    bundle.insert(bundle.end(), nonce.begin(), nonce.end());
    const auto sealed = seal(key, nonce, archive);
    bundle.insert(bundle.end(), sealed.begin(), sealed.end());

    // The bundle is complete on disk and the marker set before any plain file goes: a
    // crash at any point leaves the plain files, or a vault that opens (beside leftover
    // plain files at worst).
    veltrane::write_file_atomically(ENCRYPTED_FILE, bundle, veltrane::FileAccess::owner_only, _options.step);

    UniqueFd marker(::open(MARKER_FILE.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!marker) throw_errno("cannot create", MARKER_FILE);
    if (::futimens(marker.get(), nullptr) != 0) throw_errno("cannot touch", MARKER_FILE);
    marker = UniqueFd();
    veltrane::sync_folder(CREDENTIALS_DIR);
    if (_options.step) _options.step(".encrypted in place");

    _remove_plain_files(names);
    app_log().info("Credentials encrypted successfully");
}

// Plain files beside a set vault, fewer than a whole cell: what an encrypt left that could
// not remove them. They go once the password opens the vault (a counted attempt, as any
// try of a password on it) and show themselves equal to what it holds.
void CredentialVault::_finish_encrypt(std::string_view password, const std::vector<std::string>& names) {
    const UnlockOutcome outcome = _try_unlock(password);
    if (outcome.status == UnlockOutcome::Status::locked) {
        throw std::runtime_error("Credentials are already encrypted, and the vault is locked for " +
                                 std::to_string(outcome.seconds) + " more seconds after too many wrong passwords");
    }
    if (outcome.status != UnlockOutcome::Status::success) {
        throw std::runtime_error("Credentials are already encrypted under another password; " + joined(names) +
                                 " beside the vault stay as they are until the password that was set removes them");
    }
    std::vector<std::string> differing;
    std::vector<std::string> left;
    for (const auto& name : names) {
        const fs::path plain = CREDENTIALS_DIR / name;
        if (!file_exists(plain)) continue;
        const auto sealed = outcome.credentials.find(name);
        if (sealed != outcome.credentials.end() && read_whole_file(plain) == sealed->second) {
            left.push_back(name);
        } else {
            differing.push_back(name);
        }
    }
    if (!differing.empty()) {
        throw std::runtime_error("Credentials are already encrypted; " + joined(differing) +
                                 " beside the vault differ from the sealed files and stay as they are");
    }
    if (!left.empty()) _remove_plain_files(left);  // what the unlock could not remove: says why
}

void CredentialVault::_remove_plain_files(const std::vector<std::string>& names) {
    std::vector<std::string> left;
    std::string cause;
    for (const auto& name : names) {
        try {
            remove_if_present(CREDENTIALS_DIR / name);
        } catch (const fs::filesystem_error& e) {
            left.push_back(name);
            if (cause.empty()) cause = e.code().message();
            continue;
        }
        if (_options.step) _options.step(name + " deleted");
    }
    veltrane::sync_folder(CREDENTIALS_DIR);
    if (!left.empty()) throw PlainFilesLeftError(CREDENTIALS_DIR, std::move(left), cause);
}

SecretBytes CredentialVault::_read_bundle() const {
    SecretBytes bundle;
    std::error_code ec;
    const auto size = fs::file_size(ENCRYPTED_FILE, ec);
    if (!ec && (size < MIN_BUNDLE_SIZE || size > MAX_BUNDLE_SIZE)) throw VaultDamagedError(ENCRYPTED_FILE, size);
    bundle = read_whole_file(ENCRYPTED_FILE);
    if (bundle.size() < MIN_BUNDLE_SIZE || bundle.size() > MAX_BUNDLE_SIZE) {
        throw VaultDamagedError(ENCRYPTED_FILE, bundle.size());
    }
    return bundle;
}

UnlockedCredentials CredentialVault::_decrypt(const SecretBytes& bundle, std::string_view password) const {
    const std::span<const unsigned char> bytes(bundle);
    const auto salt = bytes.first(SALT_SIZE);
    const auto nonce = bytes.subspan(SALT_SIZE, NONCE_SIZE);
    const auto sealed = bytes.subspan(SALT_SIZE + NONCE_SIZE);

    Key key = _derive_key(password, salt);
    KeyWiper wipe{key};
    const auto archive = open_sealed(key, nonce, sealed);
    if (!archive) throw WrongPasswordError();

    UnlockedCredentials opened;
    for (auto& member : read_tar_gz(*archive, {CREDENTIAL_FILES, MAX_CREDENTIAL_FILE_SIZE})) {
        opened.emplace(std::move(member.name), std::move(member.content));
    }
    app_log().info("Credentials decrypted into memory");
    return opened;
}

LockoutCheck CredentialVault::check_lockout() {
    FolderLock lock(LOCK_FILE);
    return _check_lockout();
}

long CredentialVault::lockout_duration(int lockouts) {
    if (lockouts <= 0) return 0;
    const auto step = std::min<std::size_t>(static_cast<std::size_t>(lockouts), LOCKOUT_STEPS.size()) - 1;
    return LOCKOUT_STEPS[step];
}

void CredentialVault::_write_lockout(Json record) {
    const std::string text = veltrane::to_json_text(record);
    veltrane::write_file_atomically(LOCKOUT_FILE, text, veltrane::FileAccess::owner_only, _options.step);
}

// Sets a lockout of the length due after `lockouts` of them, counting from now.
long CredentialVault::_lock(Json record, int lockouts) {
    const long seconds = lockout_duration(lockouts);
    record["attempts"] = MAX_ATTEMPTS;
    record["lockout_until"] = _now() + static_cast<double>(seconds);
    record["lockouts"] = lockouts;
    _write_lockout(std::move(record));
    return seconds;
}

LockoutCheck CredentialVault::_check_lockout() {
    LockoutRecord record;
    switch (read_lockout(LOCKOUT_FILE, record)) {
        case RecordState::missing:
            return {};
        case RecordState::malformed: {
            // Locked for the first step from the moment it is seen; once that has passed,
            // the record is the run-out lockout below.
            app_log().warn("The lockout record is unreadable or malformed: the vault is locked");
            try {
                return {true, _lock(Json::object(), 1)};
            } catch (const std::exception&) {
                return {true, LOCKOUT_DURATION};  // cannot even be replaced: locked while so
            }
        }
        case RecordState::valid:
            break;
    }
    const double now = _now();
    const long longest = lockout_duration(static_cast<int>(LOCKOUT_STEPS.size()));
    if (record.attempts >= MAX_ATTEMPTS && record.until > now) {
        // A lockout further ahead than the longest one is cut back to it.
        if (record.until - now > static_cast<double>(longest)) {
            return {true, _lock(std::move(record.stored), static_cast<int>(LOCKOUT_STEPS.size()))};
        }
        return {true, static_cast<long>(record.until - now)};
    }
    if (record.until > 0 && record.until <= now) {
        // The lockout has run out: five fresh tries; the number of lockouts stays, so the
        // next one lasts longer. A record with nothing more to tell goes.
        if (record.lockouts == 0) {
            _reset_attempts();
        } else {
            record.stored["attempts"] = 0;
            record.stored["lockout_until"] = 0;
            record.stored["lockouts"] = record.lockouts;
            _write_lockout(std::move(record.stored));
        }
    }
    return {};
}

CredentialVault::FailedAttempt CredentialVault::_record_failed_attempt() {
    LockoutRecord record;
    record.stored = Json::object({{"attempts", 0}, {"lockout_until", 0}});
    const RecordState state = read_lockout(LOCKOUT_FILE, record);
    // A record that cannot be trusted leaves no tries.
    if (state == RecordState::malformed) return {0, _lock(Json::object(), 1)};

    const int attempts = std::min(record.attempts + 1, MAX_ATTEMPTS);
    const int remaining = MAX_ATTEMPTS - attempts;
    if (remaining == 0) return {0, _lock(std::move(record.stored), record.lockouts + 1)};
    record.stored["attempts"] = attempts;
    _write_lockout(std::move(record.stored));
    return {remaining, 0};
}

void CredentialVault::_reset_attempts() {
    remove_if_present(LOCKOUT_FILE);
}

void CredentialVault::_restore_record(const std::optional<std::string>& before) {
    try {
        if (before) {
            veltrane::write_file_atomically(LOCKOUT_FILE, *before, veltrane::FileAccess::owner_only);
        } else {
            _reset_attempts();
        }
    } catch (const std::exception& e) {
        app_log().warn("Could not take back the count of an attempt that was no wrong password: {}", e.what());
    }
}

UnlockOutcome CredentialVault::try_unlock(std::string_view password) {
    std::optional<FolderLock> lock;
    try {
        lock.emplace(LOCK_FILE);
    } catch (const fs::filesystem_error& e) {
        throw AttemptNotCountedError(e.code(), CREDENTIALS_DIR);
    }
    return _try_unlock(password);
}

UnlockOutcome CredentialVault::_try_unlock(std::string_view password) {
    using Status = UnlockOutcome::Status;
    LockoutCheck check;
    try {
        check = _check_lockout();
    } catch (const fs::filesystem_error& e) {
        throw AttemptNotCountedError(e.code(), CREDENTIALS_DIR);
    }
    if (check.locked) return {Status::locked, check.seconds, 0, {}};
    const SecretBytes bundle = _read_bundle();  // missing or damaged: nothing is counted

    // The attempt is recorded as a failure before the password is tried.
    std::optional<std::string> before;
    try {
        const SecretBytes text = read_whole_file(LOCKOUT_FILE);
        before.emplace(text.begin(), text.end());
    } catch (const fs::filesystem_error&) {  // none, or unreadable: rewritten by the count
    }
    FailedAttempt counted;
    try {
        counted = _record_failed_attempt();
    } catch (const fs::filesystem_error& e) {
        throw AttemptNotCountedError(e.code(), CREDENTIALS_DIR);
    }

    UnlockedCredentials opened;
    try {
        opened = _decrypt(bundle, password);
    } catch (const WrongPasswordError&) {
        if (counted.remaining == 0) return {Status::locked, counted.lock_seconds, 0, {}};
        return {Status::wrong_password, 0, counted.remaining, {}};
    } catch (...) {
        _restore_record(before);  // the password was right: no guess to count
        throw;
    }
    try {
        _reset_attempts();
    } catch (const fs::filesystem_error& e) {
        app_log().warn("Could not clear the count of failed unlock attempts: {}", e.code().message());
    }
    _remove_plain_leftovers(opened);
    return {Status::success, 0, 0, std::move(opened)};
}

// An encrypt interrupted after the marker leaves the plain files beside a vault that opens;
// they go once the vault has shown that it holds the same bytes. A file that differs is
// something else and stays.
void CredentialVault::_remove_plain_leftovers(const UnlockedCredentials& opened) {
    bool removed = false;
    for (const auto& [name, content] : opened) {
        const fs::path plain = CREDENTIALS_DIR / name;
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(plain, ec))) continue;
        try {
            if (read_whole_file(plain) == content) removed = remove_if_present(plain) || removed;
        } catch (const fs::filesystem_error& e) {
            app_log().warn("Could not remove leftover plain credential file " + name + ": " +
                              e.code().message());
        }
    }
    if (removed) veltrane::sync_folder(CREDENTIALS_DIR);
}

void CredentialVault::remove_vault_files() {
    FolderLock lock(LOCK_FILE);
    remove_if_present(ENCRYPTED_FILE);
    remove_if_present(MARKER_FILE);
    remove_if_present(LOCKOUT_FILE);
}

void CredentialVault::cleanup_temp(const std::string& temp_dir) {
    if (temp_dir.empty()) return;
    std::error_code ec;
    if (!fs::exists(temp_dir, ec)) return;
    // Only a real folder is removed; a link or a file given here is left alone.
    if (fs::is_directory(fs::symlink_status(temp_dir, ec))) remove_tree_best_effort(temp_dir);
    app_log().info("Temp credentials directory cleaned up");
}

}  // namespace brisklore
