#pragma once
// The credential vault: the cell's credential files packed, encrypted under the user's
// password into one bundle file, and opened again into memory; with a
// count of failed unlock attempts that locks the vault for a while after too many.

#include "app/vault/secret_files.hpp"
#include "app/vault/secret_bytes.hpp"
#include "veltrane/crypto/aead.hpp"
#include "veltrane/json_text.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisklore {

// The password does not open the bundle (or the bundle was altered or cut short, which
// cannot be told apart). Every other failure of opening the bundle has another type.
class WrongPasswordError : public std::invalid_argument {
public:
    WrongPasswordError() : std::invalid_argument("Wrong password") {}
};

// The vault cannot take a password now, for a reason that is no guess of the user's: the
// attempt is not counted and the password is not checked.
class UnlockRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bundle file cannot be one that the vault wrote: it is too short (or too long) to hold
// sealed credentials. It is left as it is.
class VaultDamagedError : public UnlockRefused {
public:
    VaultDamagedError(const std::filesystem::path& bundle, std::uintmax_t size);
};

// The attempt could not be recorded in the lockout record (a full disk, a read-only or
// immutable folder), so the password was not checked.
class AttemptNotCountedError : public UnlockRefused {
public:
    AttemptNotCountedError(const std::error_code& cause, const std::filesystem::path& folder);
};

// Setting the password got as far as the sealed bundle and the marker, so the vault is set,
// but some plain credential files could not be removed. Setting it again with the same
// password removes them.
class PlainFilesLeftError : public std::runtime_error {
public:
    PlainFilesLeftError(const std::filesystem::path& folder, std::vector<std::string> files, const std::string& cause);
    const std::vector<std::string>& files() const { return _files; }
    // Which files could not be removed, from where and why.
    const std::string& left() const { return _left; }

private:
    std::vector<std::string> _files;
    std::string _left;
};

struct LockoutCheck {
    bool locked = false;
    long seconds = 0;  // whole seconds of lockout left
};

// The opened credential files by name, held in memory only: they are never written out
// in the clear, so nothing is left on a disk whatever ends the program.
using UnlockedCredentials = std::map<std::string, SecretBytes>;

// The result of one whole unlock attempt.
struct UnlockOutcome {
    enum class Status { success, locked, wrong_password };
    Status status = Status::locked;
    long seconds = 0;                 // with locked
    int remaining = 0;                // with wrong_password
    UnlockedCredentials credentials;  // with success
};

class CredentialVault {
public:
    static constexpr std::array<std::string_view, 3> CREDENTIAL_FILES{".env", "private_key.pem", "public_key.pem"};
    static constexpr int MAX_ATTEMPTS = 5;
    static constexpr int LOCKOUT_DURATION = 300;
    // Seconds of the first, second and each further lockout since the last successful
    // unlock: a guesser who waits out one lockout waits longer for the next.
    static constexpr std::array<long, 3> LOCKOUT_STEPS{LOCKOUT_DURATION, 15 * 60, 60 * 60};
    static constexpr unsigned PBKDF2_ITERATIONS = 600000;
    static constexpr std::size_t SALT_SIZE = 16;
    static constexpr std::size_t NONCE_SIZE = 12;
    static constexpr std::size_t TAG_SIZE = veltrane::aead_tag_size;
    static constexpr std::size_t KEY_SIZE = veltrane::aead_key_size;
    // Bytes of one credential file in the bundle; the real ones are a few hundred.
    static constexpr std::uint64_t MAX_CREDENTIAL_FILE_SIZE = 64 * 1024;
    // A bundle holds salt, nonce and tag around a gzip stream, which takes at least 20 bytes
    // (header, an empty block, trailer); one of three files within the limit above takes far
    // less than the upper bound. A file outside these bounds is damaged, not locked.
    static constexpr std::uint64_t MIN_BUNDLE_SIZE = SALT_SIZE + NONCE_SIZE + TAG_SIZE + 20;
    static constexpr std::uint64_t MAX_BUNDLE_SIZE = 1024 * 1024;
    // The files without which the folder holds no cell: a cell is never sealed without them.
    static constexpr std::array<std::string_view, 2> REQUIRED_FILES{".env", "private_key.pem"};

    using Key = veltrane::AeadKey;

    struct Options {
        // Rounds of the key derivation. Only tests lower it.
        unsigned iterations = PBKDF2_ITERATIONS;
        // Unix time in seconds with fraction; the system clock when empty.
        std::function<double()> clock;
        // Hears each step of the file work once it is on disk (see StepHook).
        StepHook step;
    };

    // The files live in the home credentials folder as it is when the vault is made.
    CredentialVault();
    explicit CredentialVault(Options options);

    const std::filesystem::path CREDENTIALS_DIR;
    const std::filesystem::path ENCRYPTED_FILE;  // credentials.enc, the bundle
    const std::filesystem::path MARKER_FILE;     // .encrypted
    const std::filesystem::path LOCKOUT_FILE;    // .lockout
    const std::filesystem::path LOCK_FILE;       // .vault.lock: what the vault's work locks, never removed

    // Both the marker and the bundle exist.
    bool is_encrypted() const;
    // Encrypted, or a plain .env is there.
    bool has_credentials() const;

    // PBKDF2-HMAC-SHA256 of the UTF-8 password. The caller wipes the key.
    Key _derive_key(std::string_view password, std::span<const unsigned char> salt) const;

    // Packs and encrypts the plain credential files into the bundle, then deletes them.
    // It never seals fewer files than the cell has: without a vault, .env and the private
    // key must be there; over a vault, only all three files replace the bundle. Plain files
    // that an earlier encrypt left beside its vault (PlainFilesLeftError) are removed when
    // the password opens that vault and they equal what it holds; that try counts as an
    // unlock attempt. Throws PlainFilesLeftError when the vault is set but a plain file
    // could not be removed.
    void encrypt(std::string_view password);

    // Whether the vault is locked and for how many whole seconds more; deletes a lockout
    // that has run out.
    LockoutCheck check_lockout();

    // The one way to open the bundle: the lockout check, the attempt counted, the password,
    // then the count cleared on success. The attempt is on disk before the password is
    // checked: one that cannot be recorded is refused unchecked (AttemptNotCountedError),
    // and a process killed while checking has spent it. Other processes and threads wait
    // for it to finish, so that parallel attempts are counted one by one. On success the
    // bundle's files are returned in memory, and plain credential files left in the
    // credentials folder by an interrupted encrypt, equal to the ones opened, are deleted.
    // A bundle of impossible size throws VaultDamagedError uncounted; any other failure but
    // a wrong password (bundle missing or unreadable, archive damaged or refused) throws and
    // leaves the count as it was.
    UnlockOutcome try_unlock(std::string_view password);

    // Deletes the bundle, the marker and the lockout record, each if present, in that order.
    void remove_vault_files();

    // Seconds of the lockout that follows `lockouts` of them (1 for the first).
    static long lockout_duration(int lockouts);

    // Removes a decrypted folder with everything in it (an older version opened the vault
    // into one); never fails.
    static void cleanup_temp(const std::string& temp_dir);

private:
    class FolderLock;

    double _now() const;
    void _encrypt(std::string_view password);
    void _finish_encrypt(std::string_view password, const std::vector<std::string>& names);
    UnlockOutcome _try_unlock(std::string_view password);
    // The bundle's bytes; VaultDamagedError when its size cannot be a bundle's.
    SecretBytes _read_bundle() const;
    // Throws WrongPasswordError when the password does not open the bundle.
    UnlockedCredentials _decrypt(const SecretBytes& bundle, std::string_view password) const;
    void _remove_plain_leftovers(const UnlockedCredentials& opened);
    // Removes plain credential files of these names; PlainFilesLeftError names those left.
    void _remove_plain_files(const std::vector<std::string>& names);
    struct FailedAttempt {
        int remaining = 0;      // tries left; 0 once locked
        long lock_seconds = 0;  // with 0 tries left: the lockout just set
    };

    LockoutCheck _check_lockout();
    FailedAttempt _record_failed_attempt();
    long _lock(veltrane::Json record, int lockouts);
    void _write_lockout(veltrane::Json record);
    void _reset_attempts();
    // Puts the record back as it was before an attempt that turned out to be no guess.
    void _restore_record(const std::optional<std::string>& before);

    Options _options;
};

}  // namespace brisklore
