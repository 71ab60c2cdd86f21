#pragma once
// Settings of the client library.

#include <chrono>
#include <filesystem>
#include <string>

namespace veltrane {

// The build's network host: where a default configuration talks to and registers cells.
std::string build_network_host();

// The user's home folder ($HOME, else the password database) joined with ".veltrane".
std::filesystem::path home_credentials_folder();

// A program's data folder: $XDG_DATA_HOME/`program` when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/`program`. Throws std::runtime_error when neither is set.
std::filesystem::path user_data_folder(const std::string& program);

struct ClientConfig {
    std::string network = build_network_host();
    // Where a cell is registered (connect_cell), whatever network this client talks to.
    std::string default_network = build_network_host();
    long cache_expiry = 3600;
    std::filesystem::path credentials_path = home_credentials_folder();
    std::chrono::seconds timeout{30};  // for one request, and for opening a WebSocket
    long max_retries = 0;
    double retry_delay = 1.0;
    double max_retry_delay = 60.0;
    long websocket_ping_interval = 20;
    long websocket_ping_timeout = 10;
};

}  // namespace veltrane
