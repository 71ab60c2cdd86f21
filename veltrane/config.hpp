#pragma once
// Settings of the client library.

#include <chrono>
#include <filesystem>
#include <string>

namespace veltrane {

// The network host of a default configuration: the build's setting unless a program
// (the command-line tool, a test) overrides it for the process.
std::string default_network_host();
void set_default_network_host(std::string host);

// The user's home folder ($HOME, else the password database) joined with ".veltrane".
std::filesystem::path home_credentials_folder();

// A program's data folder: $XDG_DATA_HOME/`program` when XDG_DATA_HOME is an absolute path,
// else $HOME/.local/share/`program`. Throws std::runtime_error when neither is set.
std::filesystem::path user_data_folder(const std::string& program);

struct ClientConfig {
    std::string network = default_network_host();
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
