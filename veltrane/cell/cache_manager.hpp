#pragma once
// The cell directory cache: the last list in memory, and the file cells.json in the
// configured credentials folder, each valid while younger than cache_expiry.

#include "veltrane/async_mutex.hpp"
#include "veltrane/config.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>

namespace veltrane {

class CacheManager {
public:
    // Touches no file.
    explicit CacheManager(const ClientConfig& config);
    CacheManager(const CacheManager&) = delete;
    CacheManager& operator=(const CacheManager&) = delete;

    const ClientConfig& config;
    std::filesystem::path cache_file;
    AsyncMutex _lock;
    Json _memory_cache;                  // the last list stored, or null
    std::optional<double> _cache_time;  // wall-clock seconds when it was stored

    // The cached list (memory first, then the file), or nothing when neither is valid.
    boost::asio::awaitable<std::optional<Json>> get_cells();
    // Stores the list in memory and in the file.
    boost::asio::awaitable<void> update_cells(Json cells);

    bool _is_memory_cache_valid() const;
    bool _is_file_cache_valid() const;
    // The file's list; an empty list, with a warning, for a missing file or one that is no
    // JSON list. Other read failures are thrown.
    boost::asio::awaitable<Json> _load_from_file();
    // Replaces the file; failures are logged, not thrown.
    boost::asio::awaitable<void> _save_to_file(Json cells);
    void _update_memory_cache(Json cells);
};

}  // namespace veltrane
