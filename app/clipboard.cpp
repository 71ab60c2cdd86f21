/*
 * Copies text to the clipboard by spawning the first of xclip or xsel found on a search path and
 * writing the text to its standard input through a socket pair. The search path is the one passed
 * in, else PATH, else "/usr/bin:/bin". A process-wide slot guarded by a mutex keeps an optional
 * search path for callers to set and read back. Each copy waits until the spawned program exits,
 * but does not examine its exit status.
 */
#include "app/clipboard.hpp"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace brisklore {
namespace {

struct ClipboardCommand {
    const char* program;
    std::vector<const char*> arguments;
};

// Tried in this order: xsel is used only when no xclip is found.
const ClipboardCommand commands[] = {
    {"xclip", {"-selection", "clipboard"}},
    {"xsel", {"--clipboard", "--input"}},
};

// Tries each colon-separated entry in turn, and an empty entry means ".", so "a::b" tries a, ".",
// then b. Because the loop runs while start <= size, a trailing colon adds one final ".".
std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string dir = search_path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        // The candidate must be executable and a regular file, so a directory named xclip is
        // skipped.
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Function-local statics, made on first use.
std::mutex& search_path_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& search_path_slot() {
    static std::optional<std::string> path;
    return path;
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

void run_with_input(const std::string& program, const ClipboardCommand& command, std::string_view text) {
    // A socket pair rather than a pipe: writing with MSG_NOSIGNAL cannot raise SIGPIPE when
    // the program ends without reading.
    int ends[2];
    // SOCK_CLOEXEC keeps both ends out of other spawned programs; the dup2 onto stdin gives the
    // child a copy without that flag, so it keeps its input.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("cannot make the input channel", errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
    // The program may leave a process behind to serve the selection; it gets no output of ours.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const char* argument : command.arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);

    pid_t child = 0;
    // posix_spawn returns its error number instead of setting errno, which is why `spawned` is
    // passed to fail.
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        fail(std::string("cannot run ") + command.program, spawned);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        // A short send continues from where it stopped; EINTR retries, and any other error ends
        // the writing.
        const ssize_t n = ::send(ends[0], text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the program stopped reading; its result is not examined
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(ends[0]);
    int status = 0;
    // Reaps the child, retrying after a signal interruption; the status is read but not used.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// A given search path overrides PATH completely.
void copy_with_system_command(std::string_view text, const std::optional<std::string>& search_path) {
    std::string path;
    if (search_path) {
        path = *search_path;
    } else if (const char* env = std::getenv("PATH")) {
        path = env;
    } else {
        path = "/usr/bin:/bin";
    }
    for (const auto& command : commands) {
        if (auto program = find_program(command.program, path)) {
            run_with_input(*program, command, text);
            return;
        }
    }
    throw std::runtime_error("No clipboard program found: install xclip or xsel");
}

void set_clipboard_search_path(std::optional<std::string> search_path) {
    // The slot is read and written only under the mutex; clipboard_search_path returns a copy.
    std::lock_guard lock(search_path_mutex());
    search_path_slot() = std::move(search_path);
}

std::optional<std::string> clipboard_search_path() {
    std::lock_guard lock(search_path_mutex());
    return search_path_slot();
}

}  // namespace brisklore
