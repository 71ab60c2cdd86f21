// A cell built from its credentials folder: settings, key, permission repair and their logs.

#include "veltrane/cell/cell.hpp"

#include "tests/support/file_mode.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/pem.h>
#include <sys/stat.h>

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::mode_of;
using testing::TempDir;
using testing::write_file;

// A phrase that passes the checksum, so key derivation from it succeeds.
constexpr const char* mnemonic = "legal winner thank year wave sausage worth useful legal winner thank yellow";

const DerivedKeys& keys() {
    // Derived once per process in a function-local static and shared by every test; the result is
    // dereferenced, so derivation must succeed for this phrase.
    static const DerivedKeys k = *BaseClient::derive_keys_from_mnemonic(mnemonic);
    return k;
}

class CellTest : public ::testing::Test {
protected:
    TempDir dir;
    // Only named here; building a cell is what creates it.
    fs::path folder = dir / "creds";

    void write_env(const std::string& text) { write_file(folder / ".env", text); }
    // The chmod after writing sets the exact mode, whatever mode the new file first got.
    void write_key(const std::string& pem, mode_t mode) {
        write_file(folder / "private_key.pem", pem);
        ::chmod((folder / "private_key.pem").c_str(), mode);
    }
    // Each call builds a new cell that reads the folder afresh, so a case sees only the files as
    // they are now.
    std::unique_ptr<Cell> build() {
        ClientConfig cfg;
        cfg.credentials_path = folder;
        return std::make_unique<Cell>(cfg);
    }
    std::string key_path() const { return (folder / "private_key.pem").string(); }
};

TEST_F(CellTest, EnvLinesFollowTheReaderRules) {
    struct Case {
        const char* text;
        std::map<std::string, std::string> expected;
    };
    // The cases show the reader's rules. Blank lines, lines starting with # after whitespace, and
    // lines without = are skipped. A line splits at its first =, so "A = b = c" gives "b = c", and
    // a later duplicate wins. Quotes stay in the value. CR LF, a lone CR and a missing final
    // newline all end a line. An empty key or value is kept, and keys and values are trimmed of
    // spaces and tabs.
    const Case cases[] = {
        {"\n   # HOST=commented\nno equals sign\nA = b = c\n", {{"A", "b = c"}}},
        {"HOST=first\nHOST=second\n", {{"HOST", "second"}}},
        {"MNEMONIC=\"a b c\"\n", {{"MNEMONIC", "\"a b c\""}}},
        {"X=1\r\nY=2\rZ=3", {{"X", "1"}, {"Y", "2"}, {"Z", "3"}}},
        {"=empty key\nK=\n", {{"", "empty key"}, {"K", ""}}},
        {"  HOST  =  spaced  \t\n", {{"HOST", "spaced"}}},
    };
    for (const auto& c : cases) {
        write_env(c.text);
        EXPECT_EQ(build()->env, c.expected) << c.text;
    }
}

TEST_F(CellTest, WrittenSettingsFillTheFields) {
    // OPERATOR keeps its inner quotes in env, while the mnemonic field has its surrounding quotes
    // removed.
    write_env("HOST=cell-1\nMNEMONIC=\"" + std::string(mnemonic) + "\"\nTYPE=business\nOPERATOR=Acme \"Q\"\n");
    write_key(keys().private_pem, 0600);
    LogCapture log;
    const auto cell = build();
    EXPECT_EQ(cell->host, "cell-1");
    EXPECT_EQ(cell->cell_type, "business");
    EXPECT_EQ(cell->mnemonic, mnemonic);
    EXPECT_EQ(cell->env.at("MNEMONIC"), "\"" + std::string(mnemonic) + "\"");
    EXPECT_EQ(cell->env.at("OPERATOR"), "Acme \"Q\"");
    // The network comes from the configuration, not from the file.
    EXPECT_EQ(cell->network, cell->config.network);
    EXPECT_EQ(cell->_crypto->get_public_key_pem(), keys().public_pem);
    // Exactly two info lines, the environment first and then the key.
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO - Environment loaded successfully",
                                                        "INFO - Private key loaded successfully"}));
}

TEST_F(CellTest, EmptyFolderGivesACellWithoutHostOrKeyAndCreatesTheFolder) {
    LogCapture log;
    // Without any files the cell is still built: both files are reported missing in that order,
    // then the HOST warning follows.
    const auto cell = build();
    EXPECT_TRUE(cell->env.empty());
    EXPECT_EQ(cell->host, "");
    EXPECT_EQ(cell->cell_type, "");
    EXPECT_EQ(cell->mnemonic, "");
    ASSERT_TRUE(cell->_crypto);
    // The crypto object exists but holds no private key.
    EXPECT_FALSE(cell->_crypto->private_key());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "ERROR - Environment file not found at " + (folder / ".env").string(),
                                 "ERROR - Private key not found at " + key_path(),
                                 "WARNING - HOST not set in environment",
                             }));
}

TEST_F(CellTest, HostWarningOnlyWhenHostIsEmpty) {
    // An empty HOST value warns just as a missing HOST does.
    for (const auto& [env, warned] : std::vector<std::pair<std::string, bool>>{
             {"HOST=\nTYPE=x\n", true}, {"TYPE=x\n", true}, {"HOST=h\nTYPE=x\n", false}}) {
        write_env(env);
        LogCapture log;
        build();
        EXPECT_EQ(log.contains("WARNING - HOST not set in environment"), warned) << env;
    }
}

TEST_F(CellTest, EnvThatDoesNotDecodeGivesEmptySettings) {
    // Bytes that are not valid UTF-8 make the whole file fail, so even HOST=ok is dropped and the
    // first log record is the error.
    write_env("HOST=ok\nTYPE=\xff\xfe\n");
    LogCapture log;
    const auto cell = build();
    EXPECT_TRUE(cell->env.empty());
    ASSERT_FALSE(log.records().empty());
    EXPECT_TRUE(log.records()[0].starts_with("ERROR - Error loading environment: ")) << log.records()[0];
}

TEST_F(CellTest, InsecureKeyPermissionsAreRepaired) {
    struct Case {
        mode_t mode;
        bool repaired;
    };
    // Any bit outside owner read and write, owner execute included, triggers the repair to 0600;
    // 0600 and 0400 are left as they are.
    const Case cases[] = {{0644, true}, {0600, false}, {0400, false}, {0700, true}, {0660, true}, {0602, true}};
    for (const auto& c : cases) {
        write_key(keys().private_pem, c.mode);
        LogCapture log;
        const auto cell = build();
        EXPECT_TRUE(cell->_crypto->private_key()) << std::oct << c.mode;
        EXPECT_EQ(mode_of(key_path()), c.repaired ? 0600u : c.mode) << std::oct << c.mode;
        char mode_text[16];
        // The warning shows the full st_mode in octal with the regular-file type bits and a 0o
        // prefix: mode 0644 gives "0o100644".
        std::snprintf(mode_text, sizeof mode_text, "0o100%o", static_cast<unsigned>(c.mode));
        const std::string warning = "WARNING - Private key file has insecure permissions: " + std::string(mode_text) +
                                    ". Automatically fixing permissions to 0600 for security.";
        EXPECT_EQ(log.contains(warning), c.repaired) << log.text();
        EXPECT_EQ(log.contains("INFO - Successfully set permissions to 0600 on " + key_path()), c.repaired);
    }
}

TEST_F(CellTest, KeyThatDoesNotParseIsNeitherLoadedNorRepaired) {
    // An encrypted key (its password is never asked for), a non-PEM text, and a key of another curve.
    std::string encrypted;
    {
        BIO* bio = BIO_new(BIO_s_mem());
        char pass[] = "secret";
        // Writes the key as PKCS#8 encrypted with AES-256-CBC; 6 is the length of the passphrase.
        PEM_write_bio_PKCS8PrivateKey(bio, keys().private_key.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        encrypted.assign(data, static_cast<std::size_t>(len));
        BIO_free(bio);
    }
    std::string p384;
    {
        // Generates a P-384 key in one call, written below as unencrypted PEM.
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio, &data);
        p384.assign(data, static_cast<std::size_t>(len));
        BIO_free(bio);
        EVP_PKEY_free(k);
    }
    for (const std::string& pem : {encrypted, std::string("not a key\n"), p384}) {
        write_key(pem, 0644);
        LogCapture log;
        const auto cell = build();
        EXPECT_FALSE(cell->_crypto->private_key());
        // A key that fails to parse is never repaired, so the insecure mode stays as written.
        EXPECT_EQ(mode_of(key_path()), 0644u);
        const auto records = log.records();
        ASSERT_GE(records.size(), 2u);
        // The first record is the missing .env error, and the key error follows it.
        EXPECT_TRUE(records[1].starts_with("ERROR - Error loading private key: ")) << records[1];
        EXPECT_EQ(log.text().find("insecure permissions"), std::string::npos);
    }
}

// A cell built from secrets held in memory (an unlocked vault) reads no secret file: the
// folder may hold none, and the fields and the log are those of the files.
TEST_F(CellTest, SecretsInMemoryFillTheFieldsWithoutFiles) {
    const std::string env = "HOST=cell-1\nMNEMONIC=\"" + std::string(mnemonic) + "\"\nTYPE=business\n";
    LogCapture log;
    ClientConfig cfg;
    cfg.credentials_path = folder;
    // The env text and the key PEM are passed directly instead of being read from the folder.
    const Cell cell(cfg, CellSecrets{env, keys().private_pem});
    EXPECT_EQ(cell.host, "cell-1");
    EXPECT_EQ(cell.cell_type, "business");
    EXPECT_EQ(cell.mnemonic, mnemonic);
    EXPECT_EQ(cell._crypto->get_public_key_pem(), keys().public_pem);
    EXPECT_FALSE(fs::exists(folder / ".env"));
    EXPECT_FALSE(fs::exists(folder / "private_key.pem"));
    // The same two info lines appear as when the files are read.
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO - Environment loaded successfully",
                                                        "INFO - Private key loaded successfully"}));

    LogCapture none;
    // Empty secrets act like an empty folder: no host, no key, and the HOST warning as the last
    // record.
    const Cell empty(cfg, CellSecrets{});
    EXPECT_EQ(empty.host, "");
    EXPECT_FALSE(empty._crypto->private_key());
    EXPECT_EQ(none.records().back(), "WARNING - HOST not set in environment");
}

// The credentials folder is made owner-only; an existing one keeps its mode, and one open to
// others is warned about once.
TEST_F(CellTest, CredentialsFolderIsCreatedOwnerOnly) {
    testing::TempHome home;
    folder = home.credentials();
    LogCapture log;
    build();
    // The new folder is created with owner-only access.
    EXPECT_EQ(mode_of(folder), 0700u);

    ::chmod(folder.c_str(), 0755);
    // Across two builds with the folder open to others, the mode is left as set and exactly one
    // warning is logged.
    build();
    build();
    EXPECT_EQ(mode_of(folder), 0755u);
    const auto records = log.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const std::string& r) { return r.starts_with("WARNING - Credentials folder "); }),
              1);
}

TEST_F(CellTest, FolderThatCannotBeCreatedEndsConstruction) {
    write_file(dir / "file", "x");
    folder = dir / "file" / "creds";
    // The parent path is a regular file, so creating the folder throws and the filesystem_error
    // leaves the Cell constructor.
    EXPECT_THROW(build(), fs::filesystem_error);
}

}  // namespace
}  // namespace veltrane
