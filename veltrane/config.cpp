#include "veltrane/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#ifndef VELTRANE_DEFAULT_NETWORK
#define VELTRANE_DEFAULT_NETWORK "localhost:8443"
#endif

namespace veltrane {
namespace {

std::mutex host_mutex;
std::string& default_host() {
    static std::string host = VELTRANE_DEFAULT_NETWORK;
    return host;
}

}  // namespace

std::string default_network_host() {
    std::lock_guard lock(host_mutex);
    return default_host();
}

void set_default_network_host(std::string host) {
    std::lock_guard lock(host_mutex);
    default_host() = std::move(host);
}

std::filesystem::path home_credentials_folder() {
    // Read on every call rather than cached, so that a program (or a test) that points
    // HOME elsewhere gets that folder consistently.
    const char* home = std::getenv("HOME");
    std::filesystem::path base;
    if (home != nullptr && *home != '\0') {
        base = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        base = pw->pw_dir;
    } else {
        base = ".";
    }
    return base / ".veltrane";
}

}  // namespace veltrane
