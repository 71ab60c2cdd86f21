#include "app/vault/credential_vault.hpp"

#include "app/vault/safe_archive.hpp"
#include "tests/support/credential_files.hpp"
#include "tests/support/fault_injection.hpp"
#include "tests/support/file_mode.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/tar_builder.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltrane/json_text.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

namespace fs = std::filesystem;
using brisklore::ArchiveError;
using brisklore::AttemptNotCountedError;
using brisklore::CredentialVault;
using brisklore::PlainFilesLeftError;
using brisklore::VaultDamagedError;
using brisklore::LockoutCheck;
using brisklore::UnlockOutcome;
using brisklore::WrongPasswordError;
using veltrane::testing::FileFault;
using veltrane::testing::FileOp;
using veltrane::testing::LogCapture;
using veltrane::testing::mode_of;
using veltrane::testing::read_file;
using veltrane::testing::TempDir;
using veltrane::testing::TempHome;
using veltrane::testing::write_file;
using Bytes = std::vector<unsigned char>;

constexpr unsigned test_iterations = 1000;
constexpr double start_time = 1800000000.25;

const std::map<std::string, std::string> credentials{
    {".env", "HOST=cell-1\nMNEMONIC=\"abandon ability able\"\nTYPE=community\nOPERATOR=op\n"},
    {"private_key.pem", "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n"},
    {"public_key.pem", "-----BEGIN PUBLIC KEY-----\npublic\n-----END PUBLIC KEY-----\n"},
};

Bytes read_bytes(const fs::path& p) {
    const std::string s = read_file(p);
    return Bytes(s.begin(), s.end());
}

void write_bytes(const fs::path& p, const Bytes& b) {
    write_file(p, std::string(b.begin(), b.end()));
}

using Opened = std::map<std::string, std::string>;

Opened folder_contents(const fs::path& folder) {
    Opened out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

// AES-256-GCM, independent of the vault's own code.
Bytes gcm(bool encrypt, const unsigned char* key, const Bytes& nonce, const Bytes& in, Bytes* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int len = 0, total = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce.data(), encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    total = len;
    if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag->data());
    const int ok = EVP_CipherFinal_ex(ctx, out.data() + total, &len);
    if (encrypt) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(ok, 1);
    out.resize(in.size());
    return out;
}

// Runs `work` in a child process that dies on the spot (no clean-up of any kind) when the
// vault reports `step`. False when the step never came.
bool crash_at(const std::string& step, const std::function<void(brisklore::StepHook)>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        work([&](std::string_view s) {
            if (s == step) ::_exit(0);
        });
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Home and temporary folder of their own, a clock the test moves, the application's log.
class VaultTest : public ::testing::Test {
protected:
    VaultTest() {
        if (const char* old = std::getenv("TMPDIR")) _old_tmpdir = old;
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
    }
    ~VaultTest() override {
        if (_old_tmpdir) {
            ::setenv("TMPDIR", _old_tmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    CredentialVault make_vault(brisklore::StepHook step = {}) {
        return CredentialVault({test_iterations, [this] { return now; }, std::move(step)});
    }

    void write_credentials(const std::vector<std::string>& names = {".env", "private_key.pem", "public_key.pem"}) {
        veltrane::testing::CredentialFiles files;
        for (const auto& name : names) files.emplace(name, credentials.at(name));
        veltrane::testing::write_credential_files(home.credentials(), files);
    }

    // Decrypted folders left in the temporary folder.
    std::vector<fs::path> decrypted_folders() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path());
        return out;
    }

    fs::path file(const std::string& name) const { return home.credentials() / name; }

    // The files an unlock opened, by name; a wrong password (or a locked vault) throws.
    // Nothing of them is ever written out.
    Opened open(CredentialVault& vault, std::string_view password) const {
        const auto outcome = vault.try_unlock(password);
        EXPECT_TRUE(decrypted_folders().empty());
        if (outcome.status != UnlockOutcome::Status::success) throw WrongPasswordError();
        Opened out;
        for (const auto& [name, content] : outcome.credentials) out[name] = std::string(content.begin(), content.end());
        return out;
    }
    Opened open(CredentialVault&& vault, std::string_view password) const { return open(vault, password); }

    // One failed unlock: the attempts left, 0 once locked.
    static int fail_once(CredentialVault& vault) { return vault.try_unlock("wrong").remaining; }
    static int fail_once(CredentialVault&& vault) { return fail_once(vault); }

    // A vault that "right" opens, for the tests of the count.
    void seal() {
        write_credentials();
        make_vault().encrypt("right");
    }

    std::string lockout_text() const { return read_file(file(".lockout")); }

    // A bundle that "pw" opens, holding `archive` as it is.
    void seal_archive(CredentialVault& vault, const Bytes& archive) {
        Bytes salt(16), nonce(12), tag(16);
        RAND_bytes(salt.data(), 16);
        RAND_bytes(nonce.data(), 12);
        auto key = vault._derive_key("pw", salt);
        const Bytes ciphertext = gcm(true, key.data(), nonce, archive, &tag);
        Bytes bundle = salt;
        bundle.insert(bundle.end(), nonce.begin(), nonce.end());
        bundle.insert(bundle.end(), ciphertext.begin(), ciphertext.end());
        bundle.insert(bundle.end(), tag.begin(), tag.end());
        write_bytes(file("credentials.enc"), bundle);
        write_file(file(".encrypted"), "");
    }

    TempHome home;
    TempDir tmp;
    double now = start_time;
    LogCapture log{"brisklore"};

private:
    std::optional<std::string> _old_tmpdir;
};

TEST_F(VaultTest, EncryptsWithTheProductionDerivationIntoTheBundleFormat) {
    write_credentials();
    fs::permissions(file("public_key.pem"), fs::perms(0644));
    struct stat env_stat {};
    ASSERT_EQ(::stat(file(".env").c_str(), &env_stat), 0);

    CredentialVault vault;  // 600000 rounds
    vault.encrypt("pässword");

    for (const auto& [name, content] : credentials) EXPECT_FALSE(fs::exists(file(name))) << name;
    EXPECT_TRUE(fs::exists(file(".encrypted")));
    EXPECT_EQ(fs::file_size(file(".encrypted")), 0u);
    EXPECT_EQ(mode_of(file("credentials.enc")), 0600u);
    EXPECT_TRUE(log.contains("INFO - Credentials encrypted successfully"));

    // salt | nonce | ciphertext | tag, key by PBKDF2-HMAC-SHA256 of the UTF-8 password.
    const Bytes bundle = read_bytes(file("credentials.enc"));
    ASSERT_GT(bundle.size(), 44u);
    const Bytes salt(bundle.begin(), bundle.begin() + 16);
    const Bytes nonce(bundle.begin() + 16, bundle.begin() + 28);
    const Bytes ciphertext(bundle.begin() + 28, bundle.end() - 16);
    Bytes tag(bundle.end() - 16, bundle.end());
    unsigned char key[32];
    const std::string password = "pässword";
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), 16, 600000,
                                EVP_sha256(), 32, key),
              1);
    const Bytes archive = gcm(false, key, nonce, ciphertext, &tag);
    ASSERT_EQ(archive.size(), bundle.size() - 44);
    const auto members = veltrane::testing::read_tar_gz(archive);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, ".env");
    EXPECT_EQ(members[1].name, "private_key.pem");
    EXPECT_EQ(members[2].name, "public_key.pem");
    for (const auto& m : members) {
        EXPECT_EQ(m.type, static_cast<mode_t>(AE_IFREG));
        EXPECT_EQ(m.content, credentials.at(m.name));
    }
    EXPECT_EQ(members[1].perm, 0600u);
    EXPECT_EQ(members[2].perm, 0644u);
    EXPECT_EQ(members[0].mtime, env_stat.st_mtim.tv_sec);

    EXPECT_EQ(open(vault, "pässword"), credentials);
    EXPECT_TRUE(decrypted_folders().empty());
    EXPECT_TRUE(log.contains("INFO - Credentials decrypted into memory"));
}

TEST_F(VaultTest, DerivesTheKeyByPbkdf2) {
    const Bytes salt(16, 7);
    unsigned char expected[32];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC("pw", 2, salt.data(), 16, test_iterations, EVP_sha256(), 32, expected), 1);
    const auto key = make_vault()._derive_key("pw", salt);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), expected));
}

TEST_F(VaultTest, PacksTheFilesThatExist) {
    const std::vector<std::vector<std::string>> cases{{".env", "private_key.pem"},
                                                      {".env", "private_key.pem", "public_key.pem"}};
    for (const auto& names : cases) {
        CredentialVault vault = make_vault();
        vault.remove_vault_files();
        write_credentials(names);
        vault.encrypt("pw");
        EXPECT_TRUE(vault.is_encrypted());
        std::map<std::string, std::string> expected;
        for (const auto& n : names) expected[n] = credentials.at(n);
        EXPECT_EQ(open(vault, "pw"), expected);
    }
}

// A folder without the cell's settings or its key holds no cell: sealing it would leave a
// vault that opens to nothing, with the plain files gone.
TEST_F(VaultTest, EncryptRefusesAnIncompleteCell) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{}, ".env and private_key.pem are missing"},
        {{".env", "public_key.pem"}, "private_key.pem is missing"},
        {{"private_key.pem", "public_key.pem"}, ".env is missing"},
    };
    for (const auto& [names, missing] : cases) {
        SCOPED_TRACE(missing);
        fs::remove_all(home.credentials());
        write_credentials(names);
        try {
            make_vault().encrypt("pw");
            ADD_FAILURE() << "sealed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "the cell's credentials are incomplete: " + missing + " in " +
                                    home.credentials().string() + ", so nothing was sealed");
        }
        EXPECT_FALSE(fs::exists(file("credentials.enc")));
        EXPECT_FALSE(fs::exists(file(".encrypted")));
        for (const auto& name : names) EXPECT_EQ(read_file(file(name)), credentials.at(name));
    }
}

TEST_F(VaultTest, LeavesOtherFilesOfTheFolderAlone) {
    write_credentials();
    write_file(file("cells.json"), "[]");
    make_vault().encrypt("pw");
    EXPECT_EQ(read_file(file("cells.json")), "[]");
    EXPECT_FALSE(open(make_vault(), "pw").contains("cells.json"));
}

TEST_F(VaultTest, SecondEncryptReplacesTheBundleWithFreshSaltAndNonce) {
    write_credentials();
    CredentialVault vault = make_vault();
    vault.encrypt("first");
    const Bytes first = read_bytes(file("credentials.enc"));
    write_credentials();
    write_file(file(".env"), "HOST=cell-2\n");
    vault.encrypt("second");
    const Bytes second = read_bytes(file("credentials.enc"));
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 16, second.begin()));
    EXPECT_FALSE(std::equal(first.begin() + 16, first.begin() + 28, second.begin() + 16));
    EXPECT_THROW(open(vault, "first"), WrongPasswordError);
    EXPECT_EQ(open(vault, "second").at(".env"), "HOST=cell-2\n");
}

// Encrypting again with nothing left to pack would swap the stored credentials for an
// empty archive (a repeated "set password" call does this).
TEST_F(VaultTest, EncryptKeepsAStoredVaultWhenNothingIsLeftToPack) {
    write_credentials();
    CredentialVault vault = make_vault();
    vault.encrypt("pw");
    const Bytes bundle = read_bytes(file("credentials.enc"));
    EXPECT_THROW(vault.encrypt("other"), std::runtime_error);
    EXPECT_EQ(read_bytes(file("credentials.enc")), bundle);
    EXPECT_EQ(open(vault, "pw"), credentials);
}

// A plain file that cannot be removed after the bundle is sealed: the vault is set, the error
// names the file left, and saving again with the same password removes it rather than
// sealing the fewer files that are left over the whole bundle.
TEST_F(VaultTest, SavingAgainFinishesAVaultThatLeftAPlainFile) {
    VELTRANE_REQUIRE_FAULT_SHIM();
    write_credentials();
    Bytes bundle;
    {
        FileFault fault(FileOp::unlink, file("private_key.pem"), EPERM);
        try {
            make_vault().encrypt("pw");
            ADD_FAILURE() << "no error";
        } catch (const PlainFilesLeftError& e) {
            EXPECT_EQ(e.files(), std::vector<std::string>{"private_key.pem"});
            EXPECT_EQ(e.what(), "the vault password is set and the credentials are sealed, but private_key.pem could not "
                                "be removed from " + home.credentials().string() + " (Operation not permitted)");
        }
        EXPECT_TRUE(make_vault().is_encrypted());
        EXPECT_FALSE(fs::exists(file(".env")));
        EXPECT_FALSE(fs::exists(file("public_key.pem")));
        bundle = read_bytes(file("credentials.enc"));

        EXPECT_THROW(make_vault().encrypt("pw"), PlainFilesLeftError);  // still cannot remove it
        EXPECT_EQ(read_bytes(file("credentials.enc")), bundle);
    }
    try {
        make_vault().encrypt("other");
        ADD_FAILURE() << "sealed under another password";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Credentials are already encrypted under another password; private_key.pem beside the "
                               "vault stay as they are until the password that was set removes them");
    }
    EXPECT_EQ(read_bytes(file("credentials.enc")), bundle);
    EXPECT_TRUE(fs::exists(file("private_key.pem")));

    make_vault().encrypt("pw");
    EXPECT_FALSE(fs::exists(file("private_key.pem")));
    EXPECT_EQ(read_bytes(file("credentials.enc")), bundle);
    EXPECT_EQ(open(make_vault(), "pw"), credentials);
}

// Leftovers beside the vault that differ from what it holds are not its own: they stay, and
// they are not sealed over it either.
TEST_F(VaultTest, LeftoversThatDifferFromTheVaultStay) {
    seal();
    const Bytes bundle = read_bytes(file("credentials.enc"));
    write_file(file("private_key.pem"), "another key");
    EXPECT_THROW(make_vault().encrypt("right"), std::runtime_error);
    EXPECT_EQ(read_file(file("private_key.pem")), "another key");
    EXPECT_EQ(read_bytes(file("credentials.enc")), bundle);
}

// A value error of its own, which no other failure shares.
static_assert(std::is_base_of_v<std::invalid_argument, WrongPasswordError>);
static_assert(!std::is_base_of_v<std::invalid_argument, ArchiveError>);

TEST_F(VaultTest, WrongPasswordAndAlteredBundlesAreOneErrorAndCreateNoFolder) {
    write_credentials();
    make_vault().encrypt("pw");
    const Bytes good = read_bytes(file("credentials.enc"));

    struct Case {
        const char* what;
        Bytes bundle;
        const char* password;
    };
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 1;
        return b;
    };
    const std::vector<Case> cases{
        {"wrong password", good, "wrong"},
        {"cut short", Bytes(good.begin(), good.end() - 1), "pw"},
        {"cut to the smallest bundle", Bytes(good.begin(), good.begin() + CredentialVault::MIN_BUNDLE_SIZE), "pw"},
        {"salt altered", flipped(0), "pw"},
        {"nonce altered", flipped(20), "pw"},
        {"ciphertext altered", flipped(30), "pw"},
        {"tag altered", flipped(good.size() - 1), "pw"},
    };
    for (const auto& c : cases) {
        write_bytes(file("credentials.enc"), c.bundle);
        fs::remove(file(".lockout"));
        try {
            open(make_vault(), c.password);
            ADD_FAILURE() << c.what << ": opened";
        } catch (const WrongPasswordError& e) {
            EXPECT_STREQ(e.what(), "Wrong password") << c.what;
        }
        EXPECT_TRUE(decrypted_folders().empty()) << c.what;
    }
}

// A bundle too short (or far too long) to hold sealed credentials is no wrong password: the
// file is left as it is, nothing is counted, and the error says what is wrong with it.
TEST_F(VaultTest, DamagedBundleIsReportedAndNotCounted) {
    write_credentials();
    make_vault().encrypt("pw");
    const Bytes good = read_bytes(file("credentials.enc"));
    ASSERT_GE(good.size(), CredentialVault::MIN_BUNDLE_SIZE);
    fail_once(make_vault());
    const std::string record = lockout_text();
    const std::vector<std::pair<Bytes, const char*>> cases{
        {{}, "0 bytes, too few for sealed credentials"},
        {Bytes(good.begin(), good.begin() + 27), "27 bytes, too few for sealed credentials"},
        {Bytes(good.begin(), good.begin() + 43), "43 bytes, too few for sealed credentials"},
        {Bytes(good.begin(), good.begin() + 60), "60 bytes, too few for sealed credentials"},
        {Bytes(good.begin(), good.begin() + CredentialVault::MIN_BUNDLE_SIZE - 1), "63 bytes, too few for sealed credentials"},
        {Bytes(CredentialVault::MAX_BUNDLE_SIZE + 1, 7), "1048577 bytes, far more than sealed credentials take"},
    };
    for (const auto& [bundle, size] : cases) {
        SCOPED_TRACE(size);
        write_bytes(file("credentials.enc"), bundle);
        for (const char* password : {"pw", "wrong"}) {
            try {
                make_vault().try_unlock(password);
                ADD_FAILURE() << "no error";
            } catch (const VaultDamagedError& e) {
                EXPECT_EQ(e.what(), "the vault file " + file("credentials.enc").string() + " is damaged: it holds " +
                                        size + ". It was left as it is and no attempt was "
                                        "counted; restore it from a backup, or choose \"Forgot password?\" to connect "
                                        "your cell again from its recovery phrase.");
            }
        }
        EXPECT_EQ(read_bytes(file("credentials.enc")), bundle);
        EXPECT_EQ(lockout_text(), record);
    }
    write_bytes(file("credentials.enc"), good);
    EXPECT_EQ(open(make_vault(), "pw"), credentials);
}

// Each attempt is on disk before its password is checked: a process killed while checking
// (even the right password) has spent it, and an attempt that cannot be recorded (a full
// disk, an immutable or read-only folder) is refused without checking the password, so
// that no number of them gets past the lockout.
TEST_F(VaultTest, AttemptIsCountedBeforeThePasswordIsChecked) {
    seal();
    ASSERT_TRUE(crash_at(".lockout in place", [&](brisklore::StepHook hook) {
        make_vault(std::move(hook)).try_unlock("right");
    }));
    EXPECT_EQ(lockout_text(), R"({"attempts": 1, "lockout_until": 0})");
    EXPECT_EQ(fail_once(make_vault()), 3);
}

TEST_F(VaultTest, AttemptThatCannotBeCountedIsNotChecked) {
    VELTRANE_REQUIRE_FAULT_SHIM();
    seal();
    fail_once(make_vault());
    const std::string record = lockout_text();
    struct Case {
        FileOp op;
        int error;
        std::string reason;
    };
    const std::vector<Case> cases{
        {FileOp::write, ENOSPC, "the disk is full"},
        {FileOp::create, EROFS, "the disk is read-only"},
        {FileOp::create, EPERM, "the folder may not be written (Operation not permitted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        {
            FileFault fault(c.op, home.credentials(), c.error);
            for (const char* password : {"wrong", "wrong", "wrong", "wrong", "wrong", "wrong", "right"}) {
                try {
                    make_vault().try_unlock(password);
                    ADD_FAILURE() << password << " was checked";
                } catch (const AttemptNotCountedError& e) {
                    const std::string text = e.what();
                    EXPECT_TRUE(text.starts_with("this attempt could not be counted, so the password was not checked: " +
                                                 c.reason + " (in " + home.credentials().string() + "). "))
                        << text;
                }
            }
            EXPECT_EQ(lockout_text(), record);
        }
        EXPECT_EQ(fail_once(make_vault()), 3);
        fs::remove(file(".lockout"));
        fail_once(make_vault());
    }
    EXPECT_EQ(open(make_vault(), "right"), credentials);
}

TEST_F(VaultTest, MissingBundleIsNotAWrongPassword) {
    fs::create_directories(home.credentials());
    try {
        open(make_vault(), "pw");
        ADD_FAILURE() << "opened";
    } catch (const WrongPasswordError&) {
        ADD_FAILURE() << "taken for a wrong password";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

// A bundle that the password opens but whose archive is damaged or refused: an archive
// error, never the wrong-password one, and no decrypted folder stays behind.
TEST_F(VaultTest, BadArchiveInsideAGoodBundleLeavesNoFolder) {
    CredentialVault vault = make_vault();
    using veltrane::testing::make_tar_gz;
    using veltrane::testing::tar_file;
    using veltrane::testing::tar_special;
    using veltrane::testing::tar_symlink;
    const std::vector<Bytes> archives{
        Bytes(32, 'x'),  // no gzip stream, though as long as the smallest one
        make_tar_gz({tar_file(".env", "HOST=x\n"), tar_file("../escape", "x")}),
        make_tar_gz({tar_file(".env", "HOST=x\n"),
                     tar_symlink("private_key.pem", "/etc/hostname")}),
        make_tar_gz({tar_file(".env", "HOST=x\n"), tar_special("fifo", AE_IFIFO)}),
    };
    for (const auto& archive : archives) {
        seal_archive(vault, archive);
        EXPECT_THROW(open(vault, "pw"), ArchiveError);
        EXPECT_TRUE(decrypted_folders().empty());
        EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape"));
        EXPECT_FALSE(fs::exists(file(".lockout")));  // not counted as a wrong password
    }
    EXPECT_FALSE(log.contains("INFO - Credentials decrypted into memory"));
}

// Whatever modes the archive records, the files are opened in memory and nothing lands on a disk.
TEST_F(VaultTest, OpenedFilesStayInMemory) {
    using veltrane::testing::make_tar_gz;
    using veltrane::testing::tar_file;
    CredentialVault vault = make_vault();
    seal_archive(vault, make_tar_gz({tar_file(".env", "HOST=x\n", 0644), tar_file("private_key.pem", "k", 0666),
                                     tar_file("public_key.pem", "p", 04755)}));
    EXPECT_EQ(open(vault, "pw"), (Opened{{".env", "HOST=x\n"}, {"private_key.pem", "k"}, {"public_key.pem", "p"}}));
    EXPECT_TRUE(decrypted_folders().empty());
}

// The bundle holds at most the three small credential files: anything more is refused
// before a byte is written.
TEST_F(VaultTest, ArchiveBeyondTheThreeSmallFilesIsRefused) {
    using veltrane::testing::make_tar_gz;
    using veltrane::testing::tar_file;
    CredentialVault vault = make_vault();
    const std::string big(CredentialVault::MAX_CREDENTIAL_FILE_SIZE + 1, 'x');
    const std::vector<Bytes> archives{
        make_tar_gz({tar_file(".env", "a"), tar_file("private_key.pem", "b"), tar_file("public_key.pem", "c"),
                     tar_file("cells.json", "d")}),
        make_tar_gz({tar_file(".env", "a"), tar_file(".env", "b")}),
        make_tar_gz({tar_file(".env", "a"), tar_file("private_key.pem", big)}),
    };
    for (const auto& archive : archives) {
        seal_archive(vault, archive);
        EXPECT_THROW(open(vault, "pw"), ArchiveError);
        EXPECT_TRUE(decrypted_folders().empty());
    }
    seal_archive(vault, make_tar_gz({tar_file(".env", std::string(CredentialVault::MAX_CREDENTIAL_FILE_SIZE, 'x'))}));
    EXPECT_EQ(open(vault, "pw").at(".env").size(), CredentialVault::MAX_CREDENTIAL_FILE_SIZE);
}

// The bundle opens only through try_unlock, which counts the attempt: no public step opens
// it, counts or clears on its own.
template <class V>
concept opens_on_its_own = requires(V v) { v.decrypt("pw"); };
template <class V>
concept counts_on_its_own = requires(V v) { v.record_failed_attempt(); };
template <class V>
concept clears_on_its_own = requires(V v) { v.reset_attempts(); };

TEST(VaultInterface, OpensOnlyThroughTryUnlock) {
    EXPECT_FALSE(opens_on_its_own<CredentialVault>);
    EXPECT_FALSE(counts_on_its_own<CredentialVault>);
    EXPECT_FALSE(clears_on_its_own<CredentialVault>);
}

// An encrypt cut short after the marker leaves the plain files beside the vault; the next
// unlock removes those equal to what the vault holds and keeps one that differs.
TEST_F(VaultTest, UnlockRemovesPlainFilesLeftBesideTheVault) {
    write_credentials();
    ASSERT_TRUE(crash_at(".encrypted in place", [&](brisklore::StepHook hook) {
        make_vault(std::move(hook)).encrypt("pw");
    }));
    CredentialVault vault = make_vault();
    ASSERT_TRUE(vault.is_encrypted());
    write_file(file("public_key.pem"), "changed since");

    EXPECT_THROW(open(vault, "wrong"), WrongPasswordError);
    EXPECT_TRUE(fs::exists(file(".env")));

    EXPECT_EQ(open(vault, "pw"), credentials);
    EXPECT_FALSE(fs::exists(file(".env")));
    EXPECT_FALSE(fs::exists(file("private_key.pem")));
    EXPECT_EQ(read_file(file("public_key.pem")), "changed since");
    EXPECT_TRUE(vault.is_encrypted());
}

// The lock is a file of its own, owner-only and opened for writing (NFS needs both), not
// the folder: a holder of that file keeps an unlock waiting.
TEST_F(VaultTest, UnlockWaitsForTheLockFile) {
    seal();
    const fs::path lock = file(".vault.lock");
    EXPECT_EQ(mode_of(lock), 0600u);
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread unlock([&] {
        CredentialVault vault = make_vault();
        open(vault, "right");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    ::close(fd);
    unlock.join();
    EXPECT_TRUE(done);
}

TEST_F(VaultTest, StateFollowsMarkerBundleAndEnv) {
    struct Case {
        bool marker, bundle, env, encrypted, has_credentials;
    };
    const std::vector<Case> cases{
        {false, false, false, false, false}, {false, false, true, false, true}, {true, true, false, true, true},
        {true, true, true, true, true},      {true, false, false, false, false}, {true, false, true, false, true},
        {false, true, false, false, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home.credentials());
        fs::create_directories(home.credentials());
        if (c.marker) write_file(file(".encrypted"), "");
        if (c.bundle) write_file(file("credentials.enc"), "x");
        if (c.env) write_file(file(".env"), "HOST=x\n");
        const CredentialVault vault = make_vault();
        EXPECT_EQ(vault.is_encrypted(), c.encrypted) << c.marker << c.bundle << c.env;
        EXPECT_EQ(vault.has_credentials(), c.has_credentials) << c.marker << c.bundle << c.env;
    }
}

// A connection killed after it committed its new files leaves them in a folder of their own;
// asked what is stored at the next start, the vault first puts them in place, whole.
TEST_F(VaultTest, AskedWhatIsStoredTheVaultFinishesAnInterruptedConnection) {
    write_file(file(".env"), "HOST=old\n");
    for (const auto& [name, content] : credentials) write_file(file(".credentials-incoming") / name, content);
    const CredentialVault vault = make_vault();
    EXPECT_TRUE(vault.has_credentials());
    EXPECT_EQ(folder_contents(home.credentials()), credentials);
}

TEST_F(VaultTest, LockoutSequence) {
    seal();
    CredentialVault vault = make_vault();
    for (int expected : {4, 3, 2, 1}) {
        EXPECT_EQ(fail_once(vault), expected);
        const auto check = vault.check_lockout();
        EXPECT_FALSE(check.locked);
        EXPECT_EQ(check.seconds, 0);
    }
    EXPECT_EQ(lockout_text(), R"({"attempts": 4, "lockout_until": 0})");

    EXPECT_EQ(fail_once(vault), 0);
    const auto record = veltrane::Json::parse(lockout_text());
    EXPECT_EQ(record["attempts"], 5);
    EXPECT_DOUBLE_EQ(record["lockout_until"].get<double>(), start_time + 300);

    now = start_time + 0.5;
    auto check = vault.check_lockout();
    EXPECT_TRUE(check.locked);
    EXPECT_EQ(check.seconds, 299);
    now = start_time + 299.5;
    check = vault.check_lockout();
    EXPECT_TRUE(check.locked);
    EXPECT_EQ(check.seconds, 0);
    EXPECT_TRUE(fs::exists(file(".lockout")));

    // Run out: five fresh tries, and the record keeps the number of lockouts so far.
    now = start_time + 300;
    check = vault.check_lockout();
    EXPECT_FALSE(check.locked);
    EXPECT_EQ(lockout_text(), R"({"attempts": 0, "lockout_until": 0, "lockouts": 1})");
    EXPECT_EQ(fail_once(vault), 4);
}

TEST_F(VaultTest, LockoutRecordKeepsUnknownKeysAndItsOrder) {
    seal();
    write_file(file(".lockout"), R"({"note": "x", "attempts": 4})");
    EXPECT_EQ(fail_once(make_vault()), 0);
    EXPECT_EQ(lockout_text(), R"({"note": "x", "attempts": 5, "lockout_until": )" +
                                  veltrane::float_text(start_time + 300) + R"(, "lockouts": 1})");

    write_file(file(".lockout"), R"({"lockout_until": 0, "extra": [1]})");
    EXPECT_EQ(fail_once(make_vault()), 4);
    EXPECT_EQ(lockout_text(), R"({"lockout_until": 0, "extra": [1], "attempts": 1})");
}

TEST_F(VaultTest, CountingRecordWithoutLockoutStays) {
    write_file(file(".lockout"), R"({"attempts": 3, "lockout_until": 0})");
    const auto check = make_vault().check_lockout();
    EXPECT_FALSE(check.locked);
    EXPECT_EQ(lockout_text(), R"({"attempts": 3, "lockout_until": 0})");
}

// The record is the user's own file: an edited count is clamped to 0..5, and a record that
// cannot be read or is not the record locks the vault for the first lockout's length.
struct RecordCase {
    const char* what;
    std::string text;  // empty: a folder in the record's place, which cannot be read
    bool locked;       // what the check says
    int tries;         // wrong passwords until locked, once the check has passed
};

TEST_F(VaultTest, EditedOrBrokenRecordsGiveNoExtraTries) {
    seal();
    const std::vector<RecordCase> cases{
        {"negative count", R"({"attempts": -1000000, "lockout_until": 0})", false, 5},
        {"huge count", R"({"attempts": 1e300, "lockout_until": 0})", false, 1},
        {"count of four", R"({"attempts": 4, "lockout_until": 0})", false, 1},
        {"not JSON", "{not json", true, 0},
        {"not UTF-8", "\xff\xfe", true, 0},
        {"empty file", " ", true, 0},
        {"a list", "[1, 2]", true, 0},
        {"count as text", R"({"attempts": "3"})", true, 0},
        {"count null", R"({"attempts": null})", true, 0},
        {"time as text", R"({"lockout_until": "soon"})", true, 0},
        {"unreadable", "", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file(".lockout"));
        now = start_time;
        if (c.text.empty()) {
            fs::create_directories(file(".lockout") / "x");
        } else {
            write_file(file(".lockout"), c.text);
        }
        const LockoutCheck check = make_vault().check_lockout();
        EXPECT_EQ(check.locked, c.locked);
        if (c.locked) {
            EXPECT_EQ(check.seconds, 300);
            EXPECT_EQ(make_vault().try_unlock("right").status, UnlockOutcome::Status::locked);
            if (c.text.empty()) continue;  // stays locked while the record cannot be replaced
            now = start_time + 301;  // its time passes: five fresh tries
            EXPECT_FALSE(make_vault().check_lockout().locked);
            EXPECT_EQ(fail_once(make_vault()), 4);
            continue;
        }
        int tries = 0;
        while (fail_once(make_vault()) > 0) ++tries;
        EXPECT_EQ(tries + 1, c.tries);
        EXPECT_TRUE(make_vault().check_lockout().locked);
    }
    fs::remove_all(file(".lockout"));
}

// A lockout set impossibly far ahead is cut back to the longest one.
TEST_F(VaultTest, LockoutFarAheadIsCutToTheLongest) {
    seal();
    write_file(file(".lockout"), R"({"attempts": 5, "lockout_until": 1e15})");
    EXPECT_EQ(make_vault().check_lockout().seconds, 3600);
    now = start_time + 3601;
    EXPECT_FALSE(make_vault().check_lockout().locked);
}

// Each further run of five wrong passwords locks longer: 300 s, 15 min, then 1 h; the right
// password starts over. A deleted record gives five fresh tries at the first step: the file
// is the user's own, and what stops a guesser is the key derivation of every try.
TEST_F(VaultTest, LockoutsGrowAfterEachRunOfFiveFailures) {
    seal();
    const auto run_of_five = [&] {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(make_vault().try_unlock("wrong").status, UnlockOutcome::Status::wrong_password);
        return make_vault().try_unlock("wrong");
    };
    double t = start_time;
    for (const long expected : {300L, 900L, 3600L, 3600L}) {
        SCOPED_TRACE(expected);
        now = t;
        const auto outcome = run_of_five();
        EXPECT_EQ(outcome.status, UnlockOutcome::Status::locked);
        EXPECT_EQ(outcome.seconds, expected);
        now = t + static_cast<double>(expected) - 1;
        EXPECT_TRUE(make_vault().check_lockout().locked);
        t += static_cast<double>(expected) + 1;
        now = t;
        EXPECT_FALSE(make_vault().check_lockout().locked);
    }
    EXPECT_EQ(make_vault().try_unlock("right").status, UnlockOutcome::Status::success);
    EXPECT_FALSE(fs::exists(file(".lockout")));
    EXPECT_EQ(run_of_five().seconds, 300);

    now = t += 301;
    fs::remove(file(".lockout"));
    EXPECT_EQ(run_of_five().seconds, 300);
}

TEST_F(VaultTest, CleanupTemp) {
    const fs::path folder = tmp.path() / "veltrane_x";
    write_file(folder / "sub" / "f", "x");
    write_file(folder / ".env", "x");
    CredentialVault::cleanup_temp(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(log.records(), std::vector<std::string>{"INFO - Temp credentials directory cleaned up"});

    CredentialVault::cleanup_temp("");
    CredentialVault::cleanup_temp(folder);
    EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(VaultTest, UnlockCountsWrongPasswordsAndLocks) {
    using Status = UnlockOutcome::Status;
    write_credentials();
    CredentialVault vault = make_vault();
    vault.encrypt("right");

    for (int remaining : {4, 3, 2, 1}) {
        const auto outcome = vault.try_unlock("wrong");
        EXPECT_EQ(outcome.status, Status::wrong_password);
        EXPECT_EQ(outcome.remaining, remaining);
    }
    auto outcome = vault.try_unlock("wrong");
    EXPECT_EQ(outcome.status, Status::locked);
    EXPECT_EQ(outcome.seconds, 300);

    // While locked even the right password is not tried.
    now = start_time + 10.5;
    outcome = vault.try_unlock("right");
    EXPECT_EQ(outcome.status, Status::locked);
    EXPECT_EQ(outcome.seconds, 289);
    EXPECT_TRUE(decrypted_folders().empty());

    now = start_time + 301;
    outcome = vault.try_unlock("wrong");
    EXPECT_EQ(outcome.status, Status::wrong_password);
    EXPECT_EQ(outcome.remaining, 4);
}

TEST_F(VaultTest, RightPasswordClearsTheCount) {
    using Status = UnlockOutcome::Status;
    write_credentials();
    CredentialVault vault = make_vault();
    vault.encrypt("right");
    for (int i = 0; i < 3; ++i) vault.try_unlock("wrong");
    const auto outcome = vault.try_unlock("right");
    ASSERT_EQ(outcome.status, Status::success);
    EXPECT_FALSE(fs::exists(file(".lockout")));
    Opened opened;
    for (const auto& [name, content] : outcome.credentials) opened[name] = std::string(content.begin(), content.end());
    EXPECT_EQ(opened, credentials);
}

TEST_F(VaultTest, RemoveVaultFilesDeletesBundleMarkerAndRecord) {
    write_credentials();
    CredentialVault vault = make_vault();
    vault.encrypt("pw");
    fail_once(vault);
    write_file(file("cells.json"), "[]");
    vault.remove_vault_files();
    EXPECT_FALSE(vault.has_credentials());
    EXPECT_EQ(folder_contents(home.credentials()), (std::map<std::string, std::string>{{"cells.json", "[]"}, {".vault.lock", ""}}));
    vault.remove_vault_files();  // nothing left: no error
}

// Eight wrong passwords at once are counted one by one: four are answered with the
// attempts left, the rest find the vault locked.
std::vector<std::string> describe(const std::vector<UnlockOutcome>& outcomes) {
    std::vector<std::string> out;
    for (const auto& o : outcomes) {
        switch (o.status) {
            case UnlockOutcome::Status::wrong_password: out.push_back("remaining " + std::to_string(o.remaining)); break;
            case UnlockOutcome::Status::locked: out.push_back("locked"); break;
            case UnlockOutcome::Status::success: out.push_back("success"); break;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

const std::vector<std::string> eight_wrong{"locked",      "locked",      "locked",      "locked",
                                           "remaining 1", "remaining 2", "remaining 3", "remaining 4"};

TEST_F(VaultTest, ParallelWrongPasswordsFromThreadsCannotExceedTheCount) {
    write_credentials();
    make_vault().encrypt("right");
    std::vector<UnlockOutcome> outcomes(8);
    std::latch start(8);
    std::vector<std::thread> threads;
    for (auto& slot : outcomes) {
        threads.emplace_back([&, this] {
            CredentialVault vault = make_vault();  // each caller makes its own
            start.arrive_and_wait();
            slot = vault.try_unlock("wrong");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(describe(outcomes), eight_wrong);
    EXPECT_EQ(veltrane::Json::parse(lockout_text())["attempts"], 5);
}

TEST_F(VaultTest, ParallelWrongPasswordsFromProcessesCannotExceedTheCount) {
    write_credentials();
    make_vault().encrypt("right");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            const auto o = make_vault().try_unlock("wrong");
            const int record[2] = {static_cast<int>(o.status), o.remaining};
            const bool sent = ::write(fds[1], record, sizeof record) == sizeof record;
            ::_exit(sent ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(fds[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<UnlockOutcome> outcomes;
    int record[2];
    while (::read(fds[0], record, sizeof record) == sizeof record) {
        UnlockOutcome o;
        o.status = static_cast<UnlockOutcome::Status>(record[0]);
        o.remaining = record[1];
        outcomes.push_back(o);
    }
    ::close(fds[0]);
    EXPECT_EQ(describe(outcomes), eight_wrong);
}

TEST_F(VaultTest, CrashAnywhereInEncryptLosesNothing) {
    std::vector<std::string> steps;
    write_credentials();
    make_vault([&](std::string_view s) { steps.emplace_back(s); }).encrypt("pw");
    EXPECT_EQ(steps, (std::vector<std::string>{"credentials.enc written", "credentials.enc in place",
                                               ".encrypted in place", ".env deleted", "private_key.pem deleted",
                                               "public_key.pem deleted"}));

    // From plain files alone, and over an earlier bundle of other credentials.
    for (const bool earlier_bundle : {false, true}) {
        for (const auto& step : steps) {
            SCOPED_TRACE(step + (earlier_bundle ? " over an earlier bundle" : ""));
            fs::remove_all(home.credentials());
            if (earlier_bundle) {
                write_file(file(".env"), "HOST=old\n");
                write_file(file("private_key.pem"), "old key");
                make_vault().encrypt("old");
            }
            write_credentials();
            ASSERT_TRUE(crash_at(step, [&](brisklore::StepHook hook) { make_vault(std::move(hook)).encrypt("pw"); }));

            CredentialVault vault = make_vault();
            bool plain = true;
            for (const auto& [name, content] : credentials) {
                plain = plain && fs::exists(file(name)) && read_file(file(name)) == content;
            }
            bool sealed = false;
            if (vault.is_encrypted()) {
                try {
                    sealed = open(vault, "pw") == credentials;
                } catch (const WrongPasswordError&) {
                    sealed = false;  // still the earlier bundle
                }
            }
            EXPECT_TRUE(plain || sealed);
            EXPECT_TRUE(vault.has_credentials());

            // The next run completes over whatever the crash left: the unlock above has
            // removed plain files that the bundle holds; what is still plain is packed.
            if (fs::exists(file(".env"))) vault.encrypt("pw");
            EXPECT_EQ(open(vault, "pw"), credentials);
            for (const auto& [name, content] : credentials) EXPECT_FALSE(fs::exists(file(name))) << name;
        }
    }
}

TEST_F(VaultTest, CrashWhileCountingKeepsTheOldRecord) {
    seal();
    fail_once(make_vault());
    for (const char* step : {".lockout written", ".lockout in place"}) {
        const std::string before = lockout_text();
        ASSERT_TRUE(crash_at(step, [&](brisklore::StepHook hook) { fail_once(make_vault(std::move(hook))); }));
        const auto record = veltrane::Json::parse(lockout_text());  // whole, old or new
        EXPECT_TRUE(lockout_text() == before || record["attempts"] == veltrane::Json::parse(before)["attempts"].get<int>() + 1);
    }
    const int attempts = veltrane::Json::parse(lockout_text())["attempts"];
    EXPECT_EQ(fail_once(make_vault()), 5 - attempts - 1);
}

}  // namespace
