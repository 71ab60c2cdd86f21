/*
 * Keeps the cell list both in memory and in a JSON file, and treats each copy as fresh while it is
 * younger than config.cache_expiry seconds. get_cells and update_cells hold _lock for their whole
 * run, including their awaits, so one never sees the other half done. Reads try memory first and
 * then the file, judged by its modification time. A file load refreshes the memory copy, and file
 * input and output are handed to run_blocking.
 */
#include "veltrane/cell/cache_manager.hpp"

#include "veltrane/blocking_work.hpp"
#include "veltrane/credential_files.hpp"
#include "veltrane/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace veltrane {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Wall-clock seconds with a fraction, on the same epoch as file modification times, so both can be
// compared against cache_expiry.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A failed stat, such as for a missing file, gives nothing, which makes the file cache invalid.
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

// A missing file and content that is not a JSON list become UnusableCacheFile; other open or read
// errors stay plain runtime_error and reach the caller of _load_from_file.
Json read_cells_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) throw UnusableCacheFile(errno_text(error, path));
        throw std::runtime_error(errno_text(error, path));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than treated as a failure.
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
        // A parse failure is not an error of the caller, only an absent cache.
        cells = parse_json(text);
    } catch (const JsonInputError& e) {
        throw UnusableCacheFile(e.what());
    }
    // Anything but a list would pass for a directory that it is not.
    if (!cells.is_array()) throw UnusableCacheFile("the cache file holds no JSON list");
    return cells;
}

// Replaces the file whole through the library's crash-safe writer: a crash leaves either
// the old file or the new one, never a truncated one. Returns the failure's description, or
// nothing.
std::optional<std::string> write_cells_file(const fs::path& folder, const fs::path& path, const Json& cells) {
    try {
        // Serialising first means a list that cannot be written out fails before the folder or
        // file is touched.
        const std::string text = to_json_text(cells, 4);
        create_credentials_folder(folder);
        write_file_atomically(path, text, FileAccess::standard);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace

// config is held by reference, so the ClientConfig must outlive this manager.
CacheManager::CacheManager(const ClientConfig& cfg) : config(cfg), cache_file(cfg.credentials_path / "cells.json") {}

asio::awaitable<std::optional<Json>> CacheManager::get_cells() {
    // The guard is held across every await below, so an update cannot land between the validity
    // check and the load.
    const auto guard = co_await _lock.lock();
    if (_is_memory_cache_valid()) {
        log().debug("Using in-memory cache");
        co_return _memory_cache;
    }
    if (_is_file_cache_valid()) {
        log().debug("Using file cache");
        Json cells = co_await _load_from_file();
        // Memory is stamped with the load time, not the file's age. With cache_expiry 300, a file
        // loaded at 250 s old keeps memory valid 300 s more, 550 s after the file was written.
        _update_memory_cache(cells);
        co_return cells;
    }
    // A file that is fresh but unusable still reaches the branch above and yields an empty list,
    // not nothing.
    co_return std::nullopt;
}

asio::awaitable<void> CacheManager::update_cells(Json cells) {
    const auto guard = co_await _lock.lock();
    // Memory is updated before the save, so it holds the list even when writing the file fails.
    _update_memory_cache(cells);
    co_await _save_to_file(std::move(cells));
}

bool CacheManager::_is_memory_cache_valid() const {
    // An empty list never counts as valid here, so an empty list loaded from an unusable file
    // sends the next call back to the file check.
    return _memory_cache.is_array() && !_memory_cache.empty() && _cache_time &&
           now_seconds() - *_cache_time < static_cast<double>(config.cache_expiry);
}

bool CacheManager::_is_file_cache_valid() const {
    const auto mtime = modification_time(cache_file);
    return mtime && now_seconds() - *mtime < static_cast<double>(config.cache_expiry);
}

asio::awaitable<Json> CacheManager::_load_from_file() {
    // Named, not a temporary of the co_await expression: g++ 12 destroys a lambda temporary
    // with captures there twice.
    auto read = run_blocking([path = cache_file] { return read_cells_file(path); });
    try {
        // Only UnusableCacheFile is caught; any other read failure is thrown on to get_cells.
        co_return co_await std::move(read);
    } catch (const UnusableCacheFile& e) {
        log().warn("Failed to load cache file: {}", e.what());
    }
    co_return Json::array();
}

asio::awaitable<void> CacheManager::_save_to_file(Json cells) {
    // The lambda captures the paths by value and takes ownership of cells, so the blocking work
    // refers to nothing of this object.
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
    _cache_time = now_seconds();
}

}  // namespace veltrane
