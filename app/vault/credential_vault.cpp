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

}  // namespace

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
    std::vector<ArchiveMember> members;
    for (const auto name : CREDENTIAL_FILES) {
        const fs::path path = CREDENTIALS_DIR / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            throw_errno("cannot read", path);
        }
        members.push_back(ArchiveMember{std::string(name), read_whole_file(path), st.st_mode & 07777, st.st_mtim});
    }
    if (members.empty() && is_encrypted()) throw std::runtime_error("Credentials are already encrypted");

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

    for (const auto& member : members) {
        remove_if_present(CREDENTIALS_DIR / member.name);
        if (_options.step) _options.step(member.name + " deleted");
    }
    veltrane::sync_folder(CREDENTIALS_DIR);

    app_log().info("Credentials encrypted successfully");
}

UnlockedCredentials CredentialVault::_decrypt(std::string_view password) {
    const SecretBytes bundle = read_whole_file(ENCRYPTED_FILE);
    if (bundle.size() < SALT_SIZE + NONCE_SIZE) throw WrongPasswordError();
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

UnlockOutcome CredentialVault::try_unlock(std::string_view password) {
    using Status = UnlockOutcome::Status;
    FolderLock lock(LOCK_FILE);
    if (const auto check = _check_lockout(); check.locked) return {Status::locked, check.seconds, 0, {}};
    UnlockedCredentials opened;
    try {
        opened = _decrypt(password);
    } catch (const WrongPasswordError&) {
        const FailedAttempt failed = _record_failed_attempt();
        if (failed.remaining == 0) return {Status::locked, failed.lock_seconds, 0, {}};
        return {Status::wrong_password, 0, failed.remaining, {}};
    }
    _reset_attempts();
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
