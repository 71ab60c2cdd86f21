/*
 * Tests the cell-list cache, which lives in memory and as cells.json under credentials_path.
 * Constructing the cache touches no file. update_cells keeps the list in memory and writes it as
 * four-space-indented JSON with non-ASCII escaped, through a temporary file renamed over the
 * target. get_cells answers from memory while that copy is non-empty and younger than
 * cache_expiry, then from a file whose modification time is younger than cache_expiry, and
 * otherwise gives no value. Unparsable content loads as an empty list with a warning, while other
 * read errors propagate; coroutines run to completion on the fixture's io_context.
 */
#include "veltrane/cell/cache_manager.hpp"

#include "tests/support/async_run.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

namespace veltrane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_file;
using testing::run_on;
using testing::TempDir;
using testing::write_file;

// Wall-clock seconds since the epoch, the scale that both file modification times and the cache's
// stored time are compared on.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets a file's modification time to the given number of seconds ago.
void age_file(const fs::path& path, double seconds) {
    const double when = now_seconds() - seconds;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    // The fractional part becomes nanoseconds: 1000.25 seconds gives tv_sec 1000 and tv_nsec
    // 250000000; access and modification time are both set.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((when - static_cast<double>(static_cast<time_t>(when))) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class CacheManagerTest : public ::testing::Test {
protected:
    // The folder is named but not created, so a test can see whether the cache creates it.
    CacheManagerTest() { config.credentials_path = dir.path() / "creds"; }

    std::optional<Json> get(CacheManager& cache) { return run_on(io, cache.get_cells()); }
    void update(CacheManager& cache, Json cells) { run_on(io, cache.update_cells(std::move(cells))); }

    TempDir dir;
    ClientConfig config;
    asio::io_context io;
    LogCapture logs;
    // Non-ASCII operator text, including a surrogate-pair escape, shows how the saved file writes
    // such characters.
    const Json cells = Json::parse(R"([{"cell_id": "a", "public_key": "K", "operator": "Caf\u00e9 \ud83d\ude00", "dns": 1}])");
};

TEST_F(CacheManagerTest, ConstructionTouchesNoFile) {
    CacheManager cache(config);
    EXPECT_EQ(cache.cache_file, config.credentials_path / "cells.json");
    EXPECT_FALSE(fs::exists(config.credentials_path));
    // With no memory copy and no file, get_cells gives no value at all, unlike the direct file
    // load further down, which gives an empty list.
    EXPECT_FALSE(get(cache).has_value());
}

TEST_F(CacheManagerTest, UpdateWritesTheFileIndentedWithEscapesAndNoFinalLineFeed) {
    CacheManager cache(config);
    update(cache, cells);

    EXPECT_EQ(read_file(cache.cache_file),
              "[\n"
              "    {\n"
              "        \"cell_id\": \"a\",\n"
              "        \"public_key\": \"K\",\n"
              "        \"operator\": \"Caf\\u00e9 \\ud83d\\ude00\",\n"
              "        \"dns\": 1\n"
              "    }\n"
              "]");
    // The temporary file it was written through is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(config.credentials_path), fs::directory_iterator()), 1);
    // Only cells.json remains in the folder.
    EXPECT_TRUE(logs.contains("DEBUG - Cache file updated"));
}

TEST_F(CacheManagerTest, UpdateReplacesTheWholeFile) {
    CacheManager cache(config);
    update(cache, Json::parse(R"([{"cell_id": "a long record that makes the first file longer"}])"));
    update(cache, Json::array());
    // The shorter second write leaves no tail of the longer first one, so the file is replaced as
    // a whole.
    EXPECT_EQ(read_file(cache.cache_file), "[]");
}

TEST_F(CacheManagerTest, TheMemoryCacheComesFirstAndExpiresAtExactlyCacheExpiry) {
    CacheManager cache(config);
    update(cache, cells);
    // The file now differs from memory, so the answer shows which of the two was read.
    write_file(cache.cache_file, R"([{"cell_id": "from the file"}])");

    EXPECT_EQ(get(cache).value_or(Json("no cache")), cells);
    EXPECT_TRUE(logs.contains("DEBUG - Using in-memory cache"));

    cache._cache_time = now_seconds() - static_cast<double>(config.cache_expiry) + 5;
    EXPECT_TRUE(cache._is_memory_cache_valid());
    // Valid five seconds before the expiry but not at exactly the expiry, so the age must be
    // strictly below cache_expiry: with an expiry of 300, an age of 295 passes and 300 fails.
    cache._cache_time = now_seconds() - static_cast<double>(config.cache_expiry);
    EXPECT_FALSE(cache._is_memory_cache_valid());
    // Out of use: the fresh file answers, and becomes the memory cache.
    EXPECT_EQ(get(cache).value_or(Json("no cache")), Json::parse(R"([{"cell_id": "from the file"}])"));
    EXPECT_TRUE(cache._is_memory_cache_valid());
}

TEST_F(CacheManagerTest, AnEmptyListInMemoryIsOutOfUseSoTheFileIsReadEachTime) {
    write_file(config.credentials_path / "cells.json", "[]");
    CacheManager cache(config);
    EXPECT_EQ(get(cache).value_or(Json("no cache")), Json::array());
    // An empty list is returned but not kept as a valid memory copy, so the next get reads the
    // file again and sees the change.
    EXPECT_FALSE(cache._is_memory_cache_valid());

    write_file(cache.cache_file, R"([{"cell_id": "new"}])");
    EXPECT_EQ(get(cache).value_or(Json("no cache")), Json::parse(R"([{"cell_id": "new"}])"));
}

TEST_F(CacheManagerTest, TheFileIsValidWhileYoungerThanCacheExpiry) {
    write_file(config.credentials_path / "cells.json", to_json_text(cells, 4));
    CacheManager cache(config);

    age_file(cache.cache_file, static_cast<double>(config.cache_expiry) - 5);
    EXPECT_TRUE(cache._is_file_cache_valid());
    age_file(cache.cache_file, static_cast<double>(config.cache_expiry) + 1);
    EXPECT_FALSE(cache._is_file_cache_valid());
    // The content is a good list, but a file older than the expiry is ignored and no value is
    // returned.
    EXPECT_FALSE(get(cache).has_value());
}

TEST_F(CacheManagerTest, AFileThatIsNoJsonListGivesAWarningAndAnEmptyList) {
    struct Case {
        std::string content;
        std::string warning_part;
    };
    // Unparsable text, empty text, an object instead of a list, and 100001 opening brackets, which
    // exceed the 256-level depth limit named in the warning.
    const Case cases[] = {
        {"{not json", "parse error"},
        {"", "parse error"},
        {R"({"cell_id": "a"})", "no JSON list"},
        {"[" + std::string(100000, '[') + std::string(100000, ']') + "]", "nested deeper than 256 levels"},
    };
    for (const auto& k : cases) {
        // Each case gets a fresh capture and a fresh cache, so the warning found belongs to this
        // content and nothing is served from memory.
        LogCapture case_logs;
        write_file(config.credentials_path / "cells.json", k.content);
        CacheManager cache(config);
        EXPECT_EQ(get(cache).value_or(Json("no cache")), Json::array()) << k.content.substr(0, 40);
        const auto records = case_logs.records();
        const auto warning = std::find_if(records.begin(), records.end(), [](const std::string& r) {
            return r.starts_with("WARNING - Failed to load cache file: ");
        });
        ASSERT_NE(warning, records.end()) << k.content.substr(0, 40);
        EXPECT_NE(warning->find(k.warning_part), std::string::npos) << *warning;
    }
}

TEST_F(CacheManagerTest, AMissingFileLoadsAsAnEmptyListWithAWarning) {
    CacheManager cache(config);
    // A direct load reports the missing file as a warning and returns an empty list instead of
    // throwing.
    EXPECT_EQ(run_on(io, cache._load_from_file()), Json::array());
    EXPECT_TRUE(logs.contains("WARNING - Failed to load cache file: No such file or directory: '" +
                              cache.cache_file.string() + "'"));
}

TEST_F(CacheManagerTest, OtherReadFailuresReachTheCaller) {
    // A folder where the file should be makes the read fail with an error other than a missing
    // file, and that error reaches the caller of get_cells.
    fs::create_directories(config.credentials_path / "cells.json");
    CacheManager cache(config);
    EXPECT_THROW(get(cache), std::runtime_error);
}

TEST_F(CacheManagerTest, AFailedSaveIsLoggedAndTheMemoryCacheKeepsTheList) {
    // A folder where the file should be: the rename over it fails.
    fs::create_directories(config.credentials_path / "cells.json" / "inside");
    CacheManager cache(config);
    update(cache, cells);

    const auto records = logs.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
        return r.starts_with("ERROR - Failed to save cache file: ");
    }));
    // The memory copy was set despite the failed save, so the list is still served.
    EXPECT_EQ(get(cache).value_or(Json("no cache")), cells);
    // The temporary file was removed after the failed rename, so only the folder named cells.json
    // remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(config.credentials_path), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace veltrane
