/*
 * Caches the cell directory, a JSON list, in memory and in a cells.json file under the credentials
 * folder, each valid for cache_expiry seconds. get_cells tries memory, then the file's age, and
 * update_cells replaces both. Both take the AsyncMutex first, so a read never interleaves with a
 * write. File access runs on worker threads through run_blocking, and the file is replaced by
 * rename.
 */
#include "veltrane/cache_manager.hpp"

#include "veltrane/blocking_work.hpp"
#include "veltrane/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

namespace veltrane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returns the modification time in seconds with a nanosecond fraction, or nothing when stat fails,
// as for a missing file, which then counts as no file cache.
std::optional<double> modification_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string errno_text(int error, const fs::path& path) {
    return std::string(std::strerror(error)) + ": '" + path.string() + "'";
}

// A cache file that is missing or holds no JSON list: no cache, not a failure of the caller.
class UnusableCacheFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

Json read_cells_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A missing file means no cache. Other open or read failures are thrown as plain
        // runtime_error and reach the caller of get_cells.
        if (error == ENOENT) throw UnusableCacheFile(errno_text(error, path));
        throw std::runtime_error(errno_text(error, path));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw std::runtime_error(errno_text(error, path));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    Json cells;
    try {
        cells = Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw UnusableCacheFile(e.what());
    }
    // Anything but a list would pass for a directory that it is not.
    if (!cells.is_array()) throw UnusableCacheFile("the cache file holds no JSON list");
    return cells;
}

// Writes a temporary file beside the target and renames it over the target, so that a
// crash leaves either the old file or the new one, never a truncated one. Returns the
// failure's description, or nothing.
std::optional<std::string> write_cells_file(const fs::path& folder, const fs::path& path, const Json& cells) {
    fs::path temporary;
    try {
        const std::string text = to_json_text(cells, 4);
        fs::create_directories(folder);
        int fd = -1;
        std::random_device random;
        // Up to ten random suffixes are tried. O_EXCL refuses an existing name, so a clash draws
        // another number, while any other open error ends the attempt.
        for (int attempt = 0; fd < 0 && attempt < 10; ++attempt) {
            temporary = path;
            temporary += ".tmp-" + std::to_string(random());
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) throw std::runtime_error(errno_text(errno, temporary));
        }
        if (fd < 0) throw std::runtime_error(errno_text(EEXIST, temporary));
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                throw std::runtime_error(errno_text(error, temporary));
            }
            written += static_cast<std::size_t>(n);
        }
        // The data is flushed to disk before the rename, so the renamed file's contents are
        // written first.
        if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::runtime_error(errno_text(errno, temporary));
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error(errno_text(errno, path));
        return std::nullopt;
    } catch (const std::exception& e) {
        // On any failure, the temporary file, if one was named, is removed, and the error text is
        // returned instead of thrown.
        if (!temporary.empty()) ::unlink(temporary.c_str());
        return std::string(e.what());
    }
}

}  // namespace

CacheManager::CacheManager(const ClientConfig& cfg) : config(cfg), cache_file(cfg.credentials_path / "cells.json") {}

asio::awaitable<std::optional<Json>> CacheManager::get_cells() {
    const auto guard = co_await _lock.lock();
    // Memory is tried first. A file hit also refreshes memory, so later calls skip the disk until
    // cache_expiry passes.
    if (_is_memory_cache_valid()) {
        log().debug("Using in-memory cache");
        co_return _memory_cache;
    }
    if (_is_file_cache_valid()) {
        log().debug("Using file cache");
        // An unusable file gives an empty list, which is returned and stored. The memory check
        // rejects an empty list, so the next call reads the file again.
        Json cells = co_await _load_from_file();
        _update_memory_cache(cells);
        co_return cells;
    }
    co_return std::nullopt;
}

asio::awaitable<void> CacheManager::update_cells(Json cells) {
    const auto guard = co_await _lock.lock();
    _update_memory_cache(cells);
    co_await _save_to_file(std::move(cells));
}

bool CacheManager::_is_memory_cache_valid() const {
    // Only a non-empty list younger than cache_expiry counts. With an expiry of 300, a list stored
    // 299.5 seconds ago is used, and one stored 300 seconds ago is not.
    return _memory_cache.is_array() && !_memory_cache.empty() && _cache_time &&
           now_seconds() - *_cache_time < static_cast<double>(config.cache_expiry);
}

bool CacheManager::_is_file_cache_valid() const {
    const auto mtime = modification_time(cache_file);
    // Age is judged by the file's modification time, so any write to the file restarts it.
    return mtime && now_seconds() - *mtime < static_cast<double>(config.cache_expiry);
}

asio::awaitable<Json> CacheManager::_load_from_file() {
    // Named, not a temporary of the co_await expression: g++ 12 destroys a lambda temporary
    // with captures there twice.
    auto read = run_blocking([path = cache_file] { return read_cells_file(path); });
    try {
        co_return co_await std::move(read);
    } catch (const UnusableCacheFile& e) {
        log().warn("Failed to load cache file: {}", e.what());
    }
    co_return Json::array();
}

asio::awaitable<void> CacheManager::_save_to_file(Json cells) {
    // The work captures copies of the paths and the list, so it holds nothing of this object while
    // on the worker thread.
    auto write = run_blocking([folder = config.credentials_path, path = cache_file, cells = std::move(cells)] {
        return write_cells_file(folder, path, cells);
    });
    const auto failure = co_await std::move(write);
    if (failure) {
        log().error("Failed to save cache file: {}", *failure);
    } else {
        log().debug("Cache file updated");
    }
}

void CacheManager::_update_memory_cache(Json cells) {
    _memory_cache = std::move(cells);
    // Stamps the time of this update, which is the age the memory check uses.
    _cache_time = now_seconds();
}

}  // namespace veltrane
