// Connecting a cell from its mnemonic and having the network create one, against a local
// HTTPS server, with HOME in a temporary folder.

#include "veltrane/cell/cell.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/file_mode.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/print_capture.hpp"
#include "tests/support/sent_requests.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "veltrane/credential_files.hpp"
#include "veltrane/crypto/bip39.hpp"
#include "veltrane/crypto/keys.hpp"
#include "veltrane/crypto/signature.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::member_names;
using testing::mode_of;
using testing::only_body;
using testing::PrintCapture;
using testing::read_file;
using testing::Reply;
using testing::run_on;
using testing::TempDir;
using testing::TempHome;
using testing::TestServer;
using testing::write_file;

// Default mnemonic for connect(); the tests below derive its keys directly, and the ConnectKeeps
// test builds its expected .env from it by putting back its single spaces.
constexpr const char* phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

// The mask can only be read by setting it, so it is set to zero and the old value restored at
// once. With a mask of 022 the public key is expected at 0666 & ~022 = 0644.
unsigned current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Whole seconds since the epoch, used to bracket the timestamp the client puts in the connect
// message.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Fixture: each test gets a temporary HOME, a separate configured credentials folder, a local
// HTTPS server and one io_context that runs every coroutine. Cells made during a test are kept so
// TearDown can close them all.
class OnboardingTest : public ::testing::Test {
protected:
    // Supplies home.credentials(), the folder connect_cell is expected to write.
    TempHome home;
    TempDir configured;  // the client's own credentials folder, never the one written
    TestServer server;
    boost::asio::io_context io;
    // Owns every cell made by cell() or built by hand in a test, so each one lives until TearDown
    // closes it.
    std::vector<std::unique_ptr<Cell>> cells;

    // Closes each cell on io while io and server still exist; members are destroyed in reverse
    // order, so this must run before the fixture is torn down.
    void TearDown() override {
        for (auto& cell : cells) run_on(io, cell->close());
    }

    // A cell whose configured folder is not the home credentials folder.
    Cell& cell(std::string network = "") {
        // network falls back to the test server, and default_network is always the test server. A
        // test that passes an unreachable network therefore still sees requests that go to the
        // default host.
        ClientConfig config;
        config.credentials_path = configured.path();
        config.network = network.empty() ? server.host() : network;
        config.default_network = server.host();
        cells.push_back(std::make_unique<Cell>(config));
        return *cells.back();
    }

    // Each call makes a fresh cell, so repeated connects within one test share no client state,
    // only the home folder.
    std::optional<std::string> connect(std::string mnemonic = phrase) {
        Cell& c = cell();
        return run_on(io, c.connect_cell(std::move(mnemonic)));
    }

    // False both when the folder was never created and when it exists but holds nothing.
    bool home_has_files() const {
        return fs::exists(home.credentials()) && !fs::is_empty(home.credentials());
    }
};

// --- connect_cell ---

TEST_F(OnboardingTest, ConnectSendsTheSignedConnectMessageToTheDefaultHost) {
    // Reply the server gives for every POST to this path until the route is replaced.
    server.route("/api/connect_cell", Reply::json({{"host", "abc::cell"}, {"cell_type", "business"},
                                                   {"operator", "Acme"}}));
    // The client itself points at a port where nothing listens.
    Cell& c = cell("127.0.0.1:1");
    // before and after bracket the call in whole seconds: if before is 1000 and after is 1001,
    // only a stamp of 1000 or 1001 passes.
    const long long before = now_seconds();
    ASSERT_EQ(run_on(io, c.connect_cell(phrase)), "abc::cell");
    const long long after = now_seconds();

    // Body of the POST to the connect path, as only_body returns it.
    const Json body = only_body(server, "/api/connect_cell", "POST");
    // Exactly these three members in this order, so an added or renamed field fails.
    EXPECT_EQ(member_names(body), (std::vector<std::string>{"public_key", "signed_message", "message"}));
    const DerivedKeys keys = *BaseClient::derive_keys_from_mnemonic(phrase);
    EXPECT_EQ(body["public_key"], keys.public_pem);

    // The signed text is "public_key=" plus the PEM, then ";timestamp=" and decimal digits only,
    // with nothing after them.
    const std::string message = body["message"];
    const std::string prefix = "public_key=" + keys.public_pem + ";timestamp=";
    ASSERT_TRUE(message.starts_with(prefix)) << message;
    const std::string stamp = message.substr(prefix.size());
    ASSERT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_LE(std::stoll(stamp), after);
    // The signature must verify over the exact message text with the key derived from the phrase,
    // tying signer, body key and message together.
    EXPECT_TRUE(ecdsa_verify_base64(keys.public_key, message, body["signed_message"].get<std::string>()));
}

// Covers file contents, modes, leftovers, prints, logging and reading the folder back, all after
// one connect.
TEST_F(OnboardingTest, ConnectWritesTheHomeFolderOwnerOnlyAndPrintsReplyAndHost) {
    server.route("/api/connect_cell", Reply::json({{"host", "abc::cell"}, {"cell_type", "business"},
                                                   {"operator", "Acme"}}));
    // Both captures start before the call, so every print and log record made by connect is seen.
    PrintCapture prints;
    testing::LogCapture logs;
    ASSERT_EQ(connect(), "abc::cell");

    const fs::path folder = home.credentials();
    EXPECT_EQ(read_file(folder / ".env"),
              "HOST=abc::cell\nMNEMONIC=\"" + std::string(phrase) + "\"\nTYPE=business\nOPERATOR=Acme\n");
    const DerivedKeys keys = *BaseClient::derive_keys_from_mnemonic(phrase);
    EXPECT_EQ(read_file(folder / "public_key.pem"), keys.public_pem);
    EXPECT_EQ(read_file(folder / "private_key.pem"), keys.private_pem);
    // Secret files are 0600 whatever the umask, while the public key follows the umask like any
    // ordinary new file.
    EXPECT_EQ(mode_of(folder / ".env"), 0600u);
    EXPECT_EQ(mode_of(folder / "private_key.pem"), 0600u);
    EXPECT_EQ(mode_of(folder / "public_key.pem"), 0666u & ~current_umask());
    // Exactly the three files: no temporary file is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    // The configured folder is not where a connection goes.
    EXPECT_FALSE(fs::exists(configured / ".env"));
    // Only the two files a new folder could hold are checked; .env is checked just above.
    EXPECT_FALSE(fs::exists(configured / "public_key.pem"));

    // First the reply as JSON text, then the host, and nothing else.
    EXPECT_EQ(prints.lines(), (std::vector<std::string>{
                                  R"({"host": "abc::cell", "cell_type": "business", "operator": "Acme"})",
                                  "abc::cell"}));
    // The mnemonic never reaches a print or a log record, not even one word pair of it.
    EXPECT_FALSE(prints.mentions("legal winner"));
    // The phrase holds this word pair twice, so a leak of either half of it is caught.
    EXPECT_EQ(logs.text().find("legal winner"), std::string::npos);

    // What was written reads back as the same cell.
    ClientConfig config;
    // A new cell over the home folder, built by hand and kept in cells so TearDown closes it.
    config.credentials_path = folder;
    config.network = server.host();
    cells.push_back(std::make_unique<Cell>(config));
    EXPECT_EQ(cells.back()->host, "abc::cell");
    EXPECT_EQ(cells.back()->mnemonic, phrase);
    EXPECT_EQ(cells.back()->cell_type, "business");
    // The loaded private key must give the same public PEM, so the key files match the phrase as
    // well as the .env.
    EXPECT_EQ(cells.back()->_crypto->get_public_key_pem(), keys.public_pem);
}

// A reply with only a host still writes all four lines, with the text False standing in for each
// absent value.
TEST_F(OnboardingTest, ConnectWritesFalseForAMissingTypeAndOperator) {
    server.route("/api/connect_cell", Reply::json({{"host", "h1"}}));
    ASSERT_EQ(connect(), "h1");
    EXPECT_EQ(read_file(home.credentials() / ".env"),
              "HOST=h1\nMNEMONIC=\"" + std::string(phrase) + "\"\nTYPE=False\nOPERATOR=False\n");
}

// Leading, trailing and tab whitespace is stored as given inside the quotes, while a line break is
// turned into a space.
TEST_F(OnboardingTest, ConnectKeepsTheMnemonicAsGivenButNeverSplitsItsLine) {
    server.route("/api/connect_cell", Reply::json({{"host", "h1"}, {"cell_type", "community"}, {"operator", "x"}}));
    const std::string spaced = "  legal winner thank year wave sausage\tworth useful legal winner thank yellow ";
    ASSERT_EQ(connect(spaced), "h1");
    EXPECT_EQ(read_file(home.credentials() / ".env"),
              "HOST=h1\nMNEMONIC=\"" + spaced + "\"\nTYPE=community\nOPERATOR=x\n");

    // Pasted over two lines: the break would cut the stored phrase short, so it becomes a blank.
    ASSERT_EQ(connect("legal winner thank year wave sausage\nworth useful legal winner thank yellow"), "h1");
    // The second connect rewrites .env; replacing the break between "sausage" and "worth" with a
    // space gives exactly the default phrase.
    EXPECT_EQ(read_file(home.credentials() / ".env"),
              "HOST=h1\nMNEMONIC=\"" + std::string(phrase) + "\"\nTYPE=community\nOPERATOR=x\n");
}

// Existing files made 0644 must not keep their mode when replaced: the result is 0600 for both
// secrets.
TEST_F(OnboardingTest, ConnectOverwritesLooseFilesWithOwnerOnlyOnes) {
    write_file(home.credentials() / ".env", "HOST=old\n");
    write_file(home.credentials() / "private_key.pem", "old key");
    fs::permissions(home.credentials() / ".env", fs::perms(0644));
    fs::permissions(home.credentials() / "private_key.pem", fs::perms(0644));
    server.route("/api/connect_cell", Reply::json({{"host", "new"}}));
    ASSERT_EQ(connect(), "new");
    EXPECT_TRUE(read_file(home.credentials() / ".env").starts_with("HOST=new\n"));
    EXPECT_EQ(mode_of(home.credentials() / ".env"), 0600u);
    EXPECT_EQ(mode_of(home.credentials() / "private_key.pem"), 0600u);
}

// Every file that appears in the folder, as soon as it appears, is already owner-only
// unless it is the public key (or its temporary file).
TEST_F(OnboardingTest, SecretFilesAreOwnerOnlyFromTheirCreation) {
    // The folder must exist before a watch can be placed on it.
    fs::create_directories(home.credentials());
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Only creations are watched; the mode is read as soon as each event is handled.
    ASSERT_GE(::inotify_add_watch(fd, home.credentials().c_str(), IN_CREATE), 0);
    // stop is atomic because the test thread sets it while the watcher is reading it.
    std::atomic<bool> stop{false};
    std::map<std::string, unsigned> first_modes;
    // The watcher runs while connect runs on this thread, so it sees files as they appear.
    std::thread watcher([&] {
        alignas(inotify_event) char buffer[4096];
        // The poll waits at most 10 ms, so the loop checks stop at least that often.
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // A timeout or an error simply tries again until stop is set.
            if (::poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + i);
                // Only the first mode seen per name is kept; a file that is gone when its mode is
                // read gives 0.
                if (event->len > 0) first_modes.emplace(event->name, mode_of(home.credentials() / event->name));
                // Each record is a header followed by len bytes of name, so this steps to the next
                // record in the buffer.
                i += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    });
    server.route("/api/connect_cell", Reply::json({{"host", "h1"}}));
    const auto host = connect();
    // first_modes is touched only by the watcher until join, so it is read afterwards without a
    // lock.
    stop = true;
    watcher.join();
    ::close(fd);
    ASSERT_EQ(host, "h1");

    ASSERT_FALSE(first_modes.empty());
    for (const auto& [name, mode] : first_modes) {
        // The public key is created with the standard mode, so it is not held to 0600.
        if (name.find("public_key") != std::string::npos || mode == 0) continue;  // gone before it was seen
        // The new set is written in a staging folder of its own, owner-only as a whole.
        EXPECT_EQ(mode, name.starts_with(".credentials-staging-") ? 0700u : 0600u) << name;
    }
}

// The files of one cell, as connect_cell writes them.
std::vector<CredentialFile> cell_files(const std::string& host, const std::string& words) {
    // Expected file set for a cell: the same three names, contents and access that connect_cell
    // writes, with fixed type and operator.
    const auto keys = derive_keys_from_mnemonic(words);
    if (!keys) throw std::runtime_error("no keys");
    return {{".env", "HOST=" + host + "\nMNEMONIC=\"" + words + "\"\nTYPE=community\nOPERATOR=op\n", FileAccess::owner_only},
            {"public_key.pem", keys->public_pem, FileAccess::standard},
            {"private_key.pem", keys->private_pem, FileAccess::owner_only}};
}

// Which of the two cells the folder holds whole: its name, or "mixed".
std::string whole_cell(const fs::path& folder, const std::map<std::string, std::vector<CredentialFile>>& cells) {
    // Returns the first name, in map order, whose three files all exist with exactly the expected
    // contents. The two sets differ in host and phrase, so at most one can match.
    for (const auto& [name, files] : cells) {
        bool all = true;
        for (const auto& file : files) all = all && fs::exists(folder / file.name) && read_file(folder / file.name) == file.content;
        if (all) return name;
    }
    return "mixed";
}

// A new cell's files replace the old ones as one unit: a process killed at any step of the
// replacement leaves the old cell or the new one, whole, and the next cell built on the
// folder signs with the key of the phrase it holds. The folder's other files stay.
TEST_F(OnboardingTest, ConnectKilledAtAnyStepLeavesTheOldCellOrTheNewOne) {
    // For every step of the replacement, a child process is killed at that step and the folder is
    // checked from the parent.
    const fs::path folder = home.credentials();
    const std::map<std::string, std::vector<CredentialFile>> cells{
        {"old", cell_files("old-host", phrase)},
        {"new", cell_files("new-host", "letter advice cage absurd amount doctor acoustic avoid letter advice cage above")}};
    // Files that are not part of a cell; each must survive every interrupted replacement
    // unchanged.
    const std::map<std::string, std::string> others{
        {"cells.json", "[]"}, {"nodes.json", "{}"}, {"credentials.enc", "sealed"}, {".encrypted", ""}, {".lockout", "{}"}};

    // A dry run into a scratch folder records the step names in order, giving both the list
    // checked below and the kill points.
    std::vector<std::string> steps;
    TempDir scratch;
    replace_credentials(scratch.path(), cells.at("new"), [&](std::string_view s) { steps.emplace_back(s); });
    EXPECT_EQ(steps, (std::vector<std::string>{".env written", ".env in place", "public_key.pem written",
                                               "public_key.pem in place", "private_key.pem written",
                                               "private_key.pem in place", "staged", "committed", ".env moved",
                                               "public_key.pem moved", "private_key.pem moved", "done"}));

    // Each round rebuilds the old cell and the other files from nothing, so no round sees what an
    // earlier one left.
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        fs::remove_all(folder);
        replace_credentials(folder, cells.at("old"));
        for (const auto& [name, content] : others) write_file(folder / name, content);

        // Forking lets SIGKILL end the writer at one exact step while this process survives to
        // inspect the folder.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child kills itself when the replacement reports the chosen step, before it goes
            // on to the next.
            replace_credentials(folder, cells.at("new"), [&](std::string_view s) {
                if (s == step) ::raise(SIGKILL);
            });
            ::_exit(3);
        }
        // If the step were never reached, the child would exit with 3 and the signal check below
        // would fail.
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // A cell constructed on the folder stands for the next start; its construction may finish
        // a committed set before the folder is checked.
        const Cell cell(ClientConfig{.credentials_path = folder});  // the next start
        const std::string held = whole_cell(folder, cells);
        // True when the killed step is "committed" or any later one. Kill at "staged" and the old
        // cell is expected; kill at ".env moved" and the new one.
        const bool committed = std::find(steps.begin(), steps.end(), step) >= std::find(steps.begin(), steps.end(), "committed");
        EXPECT_EQ(held, committed ? "new" : "old");
        EXPECT_EQ(cell.host, held + "-host");
        // The private key on disk must come from the phrase in .env, so signing uses the key of
        // the stored phrase.
        const auto keys = derive_keys_from_mnemonic(cell.mnemonic);
        ASSERT_TRUE(keys);
        EXPECT_EQ(read_file(folder / "private_key.pem"), keys->private_pem);
        for (const auto& [name, content] : others) EXPECT_EQ(read_file(folder / name), content) << name;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        // Five other files plus three cell files: eight names, so no staging folder or temporary
        // file is left.
        EXPECT_EQ(names.size(), others.size() + 3) << ::testing::PrintToString(names);
    }
}

// Each reply lacks a usable host: no object, an empty body, a non-object, no host, an empty host,
// or a non-text host.
TEST_F(OnboardingTest, ConnectWithoutAHostPrintsTheFailureAndWritesNothing) {
    const std::vector<Reply> replies = {
        Reply::json(Json::object()),
        Reply::text("", 200, "application/json"),
        Reply::json(false),
        Reply::json({{"cell_type", "business"}}),
        Reply::json({{"host", ""}}),
        Reply::json({{"host", false}}),
        Reply::json({{"host", nullptr}}),
    };
    // Every case uses a fresh cell and capture; the route is replaced each time.
    for (const Reply& reply : replies) {
        SCOPED_TRACE(reply.body);
        server.route("/api/connect_cell", reply);
        PrintCapture prints;
        EXPECT_EQ(connect(), std::nullopt);
        EXPECT_TRUE(prints.contains("❌ Failed to retrieve host from server."));
        EXPECT_FALSE(home_has_files());
    }
}

// Failures that come as errors rather than a missing host: an HTTP status, a body that is not
// JSON, a reply that is not an object, or a value holding a line break.
TEST_F(OnboardingTest, ConnectFailuresArePrintedAndWriteNothing) {
    struct Case {
        Reply reply;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {Reply::json({{"host", "h"}}, 500), "Error connecting cell: HTTP 500 error"},
        {Reply::text("not json", 200), "Error connecting cell: Unexpected error: "},
        {Reply::json(Json::array({"h"})), "Unexpected error during API call: "},
        {Reply::json("h"), "Unexpected error during API call: "},
        // A value with a line break would add settings of the network's choosing to .env.
        {Reply::json({{"host", "h"}, {"operator", "x\nMNEMONIC=\"other\""}}), "Unexpected error during API call: "},
        {Reply::json({{"host", "h\rTYPE=business"}}), "Unexpected error during API call: "},
    };
    // Each case compares the start of the last printed line, since the error text after the prefix
    // varies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        server.route("/api/connect_cell", c.reply);
        PrintCapture prints;
        EXPECT_EQ(connect(), std::nullopt);
        const auto lines = prints.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(c.printed)) << lines.back();
        // These failures must not take the missing-host path.
        EXPECT_FALSE(prints.contains("❌ Failed to retrieve host from server."));
        EXPECT_FALSE(home_has_files());
    }
}

// A phrase must have exactly twelve words, and twelve words must also pass the word list and
// checksum, before any request is sent.
TEST_F(OnboardingTest, ConnectRefusesAPhraseThatIsNotTwelveValidWordsWithoutARequest) {
    // Twelve listed words whose checksum fails, confirmed invalid first so its case exercises the
    // checksum path.
    const std::string wrong_checksum = "legal winner thank year wave sausage worth useful legal winner thank thank";
    ASSERT_FALSE(bip39::is_valid(wrong_checksum));
    struct Case {
        std::string mnemonic;
        std::string printed;
    };
    // Eleven words, thirteen words and the empty text fail on length; a bad checksum or an unknown
    // word fails validation.
    const std::vector<Case> cases = {
        {"legal winner thank year wave sausage worth useful legal winner thank", "false lenght"},
        {std::string(phrase) + " yellow", "false lenght"},
        {"", "false lenght"},
        {wrong_checksum, "❌ Invalid mnemonic. Please ensure it is 12 valid BIP-39 words."},
        {"legal winner thank year wave sausage worth useful legal winner thank zzzz",
         "❌ Invalid mnemonic. Please ensure it is 12 valid BIP-39 words."},
    };
    // The route exists, so a request made by mistake would succeed and be recorded.
    server.route("/api/connect_cell", Reply::json({{"host", "h"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mnemonic);
        PrintCapture prints;
        EXPECT_EQ(connect(c.mnemonic), std::nullopt);
        // Exactly one printed line per refused phrase.
        EXPECT_EQ(prints.lines(), std::vector<std::string>{c.printed});
    }
    // No case reached the server at all.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(home_has_files());
}

// Write failures reach the caller as exceptions, and what was on disk before stays.
TEST_F(OnboardingTest, AFolderThatCannotBeWrittenRaisesAndKeepsTheOldFile) {
    server.route("/api/connect_cell", Reply::json({{"host", "h1"}}));
    {
        // The home credentials folder is a file: creating it fails.
        write_file(home.path() / ".veltrane", "a file");
        // Creating the folder fails on an existing file with a filesystem error; connect lets it
        // through.
        EXPECT_THROW(connect(), fs::filesystem_error);
        fs::remove(home.path() / ".veltrane");
    }
    {
        // .env cannot be replaced: the error reaches the caller, the old entry stays and no
        // temporary file is left behind. The new set, committed whole, goes in at the next
        // reading of the folder that can put it in place.
        write_file(home.credentials() / ".env" / "inside", "old");
        // .env is a directory holding a file, so the new .env cannot take its name and a system
        // error is raised.
        EXPECT_THROW(connect(), std::system_error);
        EXPECT_EQ(read_file(home.credentials() / ".env" / "inside"), "old");
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(home.credentials())) names.insert(entry.path().filename().string());
        // Only the blocking entry and the committed incoming set remain, with no other temporary
        // names.
        EXPECT_EQ(names, (std::set<std::string>{".env", ".credentials-incoming"}));
        fs::remove_all(home.credentials() / ".env");
        // Once the blocking directory is gone, loading the folder moves the waiting set in place,
        // so the new host is read and the incoming folder is removed.
        EXPECT_EQ(Cell(ClientConfig{.credentials_path = home.credentials()}).host, "h1");
        EXPECT_FALSE(fs::exists(home.credentials() / ".credentials-incoming"));
    }
}

// --- create_community_cell ---

TEST_F(OnboardingTest, CommunityCellSendsTheKeyOfAFreshMnemonicAndReturnsIt) {
    // A fresh mnemonic is made locally; only its public key is sent, and the mnemonic is returned
    // to the caller.
    server.route("/api/create_community_cell", Reply::json({{"success", "True"}, {"host", "c1"}}));
    PrintCapture prints;
    Cell& c = cell();
    const auto mnemonic = run_on(io, c.create_community_cell());
    ASSERT_TRUE(mnemonic);
    EXPECT_TRUE(bip39::is_valid(*mnemonic));
    // The returned phrase is already in normalized form.
    EXPECT_EQ(bip39::normalize(*mnemonic), *mnemonic);

    const Json body = only_body(server, "/api/create_community_cell", "POST");
    EXPECT_EQ(body, Json({{"public_key", BaseClient::derive_keys_from_mnemonic(*mnemonic)->public_pem}}));
    EXPECT_EQ(prints.lines(), std::vector<std::string>{R"({"success": "True", "host": "c1"})"});
    // Creating a community cell writes no credential files.
    EXPECT_FALSE(home_has_files());

    // A second call gives a different phrase, so each call generates its own.
    const auto second = run_on(io, c.create_community_cell());
    EXPECT_NE(second, mnemonic);
}

// Success needs the text "True" and a non-empty host; a lowercase or boolean success or a missing
// or empty host is invalid, while an empty object, null or an array counts as no data.
TEST_F(OnboardingTest, CommunityCellFailures) {
    struct Case {
        Reply reply;
        std::string printed;
    };
    // Every case must print a line starting with one of these prefixes or with the error text
    // given in its case.
    const std::string invalid = "Failed to create community cell: Invalid response";
    const std::string no_data = "Failed to create community cell: No response data";
    const std::vector<Case> cases = {
        {Reply::json({{"success", "true"}, {"host", "c1"}}), invalid},
        {Reply::json({{"success", true}, {"host", "c1"}}), invalid},
        {Reply::json({{"success", "True"}}), invalid},
        {Reply::json({{"success", "True"}, {"host", ""}}), invalid},
        {Reply::json(Json::object()), no_data},
        {Reply::json(nullptr), no_data},
        {Reply::json(Json::array()), no_data},
        {Reply::json({{"success", "True"}, {"host", "c1"}}, 503), "Error validating cell: HTTP 503 error"},
        {Reply::json("True"), "Unexpected error during API call: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        server.route("/api/create_community_cell", c.reply);
        PrintCapture prints;
        // A fresh cell per case, kept for TearDown.
        Cell& client = cell();
        EXPECT_EQ(run_on(io, client.create_community_cell()), std::nullopt);
        const auto lines = prints.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(c.printed)) << lines.back();
    }
}

// --- send_verification_email ---

TEST_F(OnboardingTest, VerificationEmailSendsAddressAndNameAndNeedsTheTextTrue) {
    // Only the text "True" gives "success"; any other value, an HTTP error or a body that is not
    // an object gives "failed".
    struct Case {
        Reply reply;
        std::string result;
        std::string last_print;
    };
    const std::vector<Case> cases = {
        {Reply::json({{"success", "True"}}), "success", R"({"success": "True"})"},
        {Reply::json({{"success", "true"}}), "failed", R"({"success": "true"})"},
        {Reply::json({{"success", true}}), "failed", R"({"success": true})"},
        {Reply::json(Json::object()), "failed", "{}"},
        {Reply::json(nullptr), "failed", "null"},
        {Reply::json(Json::object(), 404), "failed", "Error validating cell: HTTP 404 error"},
        {Reply::json(Json::array({1})), "failed", "Unexpected error during API call: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        // Cleared each round so the body checked below is the one request made in this round.
        server.clear_requests();
        server.route("/api/send_verification_email", c.reply);
        PrintCapture prints;
        Cell& client = cell();
        EXPECT_EQ(run_on(io, client.send_verification_email("ceo@acme.example", "Acme Ltd")), c.result);
        ASSERT_FALSE(prints.lines().empty());
        EXPECT_TRUE(prints.lines().back().starts_with(c.last_print)) << prints.lines().back();
        const Json body = only_body(server, "/api/send_verification_email", "POST");
        // Compared as JSON text, so member order and formatting are fixed.
        EXPECT_EQ(to_json_text(body), R"({"business_email": "ceo@acme.example", "business_name": "Acme Ltd"})");
    }
}

// --- verify_email ---

TEST_F(OnboardingTest, VerifyEmailSendsTheBusinessDataAndReturnsTheMnemonic) {
    // verify_email makes a fresh mnemonic and sends its public key with the business data; the
    // host the server returns is not stored.
    server.route("/api/verify_email", Reply::json({{"success", "True"}, {"host", "acme::cell"}}));
    PrintCapture prints;
    Cell& c = cell();
    const auto mnemonic = run_on(io, c.verify_email("ceo@acme.example", "Acme Ltd", "123456"));
    ASSERT_TRUE(mnemonic);
    ASSERT_TRUE(bip39::is_valid(*mnemonic));

    const Json body = only_body(server, "/api/verify_email", "POST");
    EXPECT_EQ(member_names(body), (std::vector<std::string>{"public_key", "business_email", "business_domain",
                                                            "verification_code", "company_name"}));
    EXPECT_EQ(body["public_key"], BaseClient::derive_keys_from_mnemonic(*mnemonic)->public_pem);
    EXPECT_EQ(body["business_email"], "ceo@acme.example");
    // Taken from the address.
    EXPECT_EQ(body["business_domain"], "acme.example");
    EXPECT_EQ(body["verification_code"], "123456");
    EXPECT_EQ(body["company_name"], "Acme Ltd");
    EXPECT_EQ(prints.lines(), std::vector<std::string>{R"({"success": "True", "host": "acme::cell"})"});
    EXPECT_FALSE(home_has_files());
}

TEST_F(OnboardingTest, BusinessDomainIsTheTextAfterTheFirstAt) {
    server.route("/api/verify_email", Reply::json({{"success", "True"}, {"host", "h"}}));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a@b.example", "b.example"}, {"a@b@c.example", "b"}, {"a@", ""}, {"@x.example", "x.example"},
        {"a@@b", ""},
    };
    for (const auto& [email, domain] : cases) {
        // Cleared each round so only_body sees this round's single request.
        server.clear_requests();
        Cell& c = cell();
        ASSERT_TRUE(run_on(io, c.verify_email(email, "n", "1")));
        EXPECT_EQ(only_body(server, "/api/verify_email", "POST")["business_domain"], domain) << email;
    }
}

// An address with no at sign throws out_of_range while the domain is taken, so nothing is sent.
TEST_F(OnboardingTest, AnAddressWithoutAtRaisesBeforeAnyRequest) {
    server.route("/api/verify_email", Reply::json({{"success", "True"}, {"host", "h"}}));
    Cell& c = cell();
    EXPECT_THROW(run_on(io, c.verify_email("no-at-sign", "n", "1")), std::out_of_range);
    EXPECT_TRUE(server.requests().empty());
}

// Each case ends in "failed": a missing or empty host, success other than the text "True", an HTTP
// error, a dropped connection, or a reply that is not an object.
TEST_F(OnboardingTest, VerifyEmailFailuresGiveTheTextFailed) {
    struct Case {
        Reply reply;
        std::string last_print;
    };
    const std::vector<Case> cases = {
        {Reply::json({{"success", "True"}}), R"({"success": "True"})"},
        {Reply::json({{"success", "True"}, {"host", ""}}), R"({"success": "True", "host": ""})"},
        {Reply::json({{"success", true}, {"host", "h"}}), R"({"success": true, "host": "h"})"},
        {Reply::json({{"success", "False"}, {"host", "h"}}), R"({"success": "False", "host": "h"})"},
        {Reply::json(Json::object()), "{}"},
        {Reply::json({{"success", "True"}, {"host", "h"}}, 400), "Error validating cell: HTTP 400 error"},
        {Reply::dropped(), "Error validating cell: Client error: "},
        {Reply::json(42), "Unexpected error during API call: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.body);
        server.route("/api/verify_email", c.reply);
        PrintCapture prints;
        Cell& client = cell();
        // The address "a@b" gives the domain "b"; only the reply differs between cases.
        EXPECT_EQ(run_on(io, client.verify_email("a@b", "n", "1")), "failed");
        ASSERT_FALSE(prints.lines().empty());
        EXPECT_TRUE(prints.lines().back().starts_with(c.last_print)) << prints.lines().back();
    }
}

}  // namespace
}  // namespace veltrane
