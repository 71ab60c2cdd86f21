#include "app/runtime/clipboard.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace brisklore {
namespace {

struct ClipboardCommand {
    const char* program;
    std::vector<const char*> arguments;
};

const ClipboardCommand commands[] = {
    {"xclip", {"-selection", "clipboard"}},
    {"xsel", {"--clipboard", "--input"}},
};

// The same, kept in the foreground: the program serves the selection itself, as our child,
// until another copy takes it.
const ClipboardCommand held_commands[] = {
    {"xclip", {"-quiet", "-selection", "clipboard"}},
    {"xsel", {"--nodetach", "--clipboard", "--input"}},
};
static_assert(std::size(held_commands) == std::size(commands), "one held form per clipboard program");

const ClipboardCommand read_commands[] = {
    {"xclip", {"-selection", "clipboard", "-o"}},
    {"xsel", {"--clipboard", "--output"}},
};

constexpr const char* no_program = "No clipboard program found: install xclip or xsel";

// Bytes of clipboard text read back; a secret of ours is far shorter.
constexpr std::size_t max_read = 64 * 1024;

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
static_assert(std::tuple_size_v<Digest> == 32, "SecretClipboard keeps a SHA-256 digest");

Digest digest_of(std::string_view text) {
    Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

std::optional<std::string> find_program(const std::string& name, std::string_view search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        // A view, not a string assigned ".": GCC 12 at -O2 and above reports a false -Wrestrict
        // inside std::string's assignment of a literal.
        std::string_view dir = search_path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate(dir);
        candidate.append("/").append(name);
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// A clipboard program running with one end of a socket pair as its standard input
// (`channel` STDIN_FILENO) or output (STDOUT_FILENO), /dev/null for the other streams. A
// socket pair rather than a pipe: writing with MSG_NOSIGNAL cannot raise SIGPIPE when the
// program ends without reading.
struct Running {
    pid_t child = 0;
    int end = -1;  // ours

    // Closes our end and waits for the program.
    void finish() {
        ::close(end);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
};

Running start(const std::string& program, const ClipboardCommand& command, int channel) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("cannot make the channel", errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (stream == channel) {
            posix_spawn_file_actions_adddup2(&actions, ends[1], stream);
        } else {
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        }
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const char* argument : command.arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);

    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        fail(std::string("cannot run ") + command.program, spawned);
    }
    return {child, ends[0]};
}

// Gives the program `text` on its standard input, then closes it.
void send_input(int end, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::send(end, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the program stopped reading; its result is not examined
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(end);
}

// The program may leave a process behind to serve the selection; it gets no output of ours.
void run_with_input(const std::string& program, const ClipboardCommand& command, std::string_view text) {
    Running running = start(program, command, STDIN_FILENO);
    send_input(std::exchange(running.end, -1), text);
    running.finish();
}

// Starts a clipboard program that ends with this process: the kernel kills it (parent-death
// signal) when the thread that started it ends. It is started on a thread that lives as long
// as the process (a worker of the blocking pool, or the main thread), so it ends with the
// process, however the process ends (SIGKILL included). A selection served by a process left
// behind would outlive the program with the secret in it. Nobody waits for it: its owner reaps
// it once it has ended (reap_ended). Returns its id and our end of its standard input.
std::pair<pid_t, int> start_held(const std::string& program, const ClipboardCommand& command) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("cannot make the channel", errno);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        fail("cannot open /dev/null", error);
    }
    // Everything the child needs is made before the fork: between fork and exec it may only
    // make system calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const char* argument : command.arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (::dup2(ends[1], STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    const int error = errno;
    ::close(ends[1]);
    ::close(null);
    if (child < 0) {
        ::close(ends[0]);
        fail(std::string("cannot run ") + command.program, error);
    }
    return {child, ends[0]};
}

// Reaps the held programs that have ended; keeps the others.
void reap_ended(std::vector<pid_t>& held) {
    std::erase_if(held, [](pid_t child) {
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        return got != 0;  // ended and reaped, or not ours to wait for any more
    });
}

// The program's standard output, up to max_read bytes.
std::string run_for_output(const std::string& program, const ClipboardCommand& command) {
    Running running = start(program, command, STDOUT_FILENO);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(running.end, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (text.size() < max_read) text.append(buffer, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    running.finish();
    return text;
}

// How long a copy waits for the clipboard to hold its text.
constexpr std::chrono::milliseconds take_over_limit{2000};

// xclip leaves the selection to a child of its own, which takes it over only once it runs: until
// then the clipboard still holds what it held, and a read would see that. A secret's clearing
// would then find the clipboard not ours and leave the secret to appear on it afterwards. Waits,
// within a bound, until xclip's reader gives the text back (the empty text of a clearing too).
void await_take_over(const std::string& program_dir, std::string_view text) {
    if (text.size() > max_read) return;  // an overlong text does not read back whole
    const Digest wanted = digest_of(text);
    const std::string reader = program_dir + "/" + read_commands[0].program;
    const auto deadline = std::chrono::steady_clock::now() + take_over_limit;
    for (;;) {
        std::string held;
        try {
            held = run_for_output(reader, read_commands[0]);
        } catch (const std::runtime_error&) {
            return;
        }
        const bool taken = digest_of(held) == wanted;
        OPENSSL_cleanse(held.data(), held.size());
        if (taken || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string effective_search_path(const std::optional<std::string>& search_path) {
    if (search_path) return *search_path;
    if (const char* env = std::getenv("PATH")) return env;
    return "/usr/bin:/bin";
}

}  // namespace

std::optional<std::string> read_with_system_command(const std::optional<std::string>& search_path) {
    const std::string path = effective_search_path(search_path);
    for (const auto& command : read_commands) {
        if (auto program = find_program(command.program, path)) {
            try {
                return run_for_output(*program, command);
            } catch (const std::runtime_error&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

SecretClipboard::~SecretClipboard() {
    reap_ended(_held);
}

std::uint64_t SecretClipboard::copy(std::string_view text, const std::optional<std::string>& search_path) {
    const int held = copy_held_by_this_process(text, search_path);
    std::lock_guard lock(_mutex);
    _held.push_back(held);
    reap_ended(_held);  // the copies that another copy has since replaced
    _last = Record{digest_of(text), ++_copies, search_path};
    return _copies;
}

bool SecretClipboard::clear(std::optional<std::uint64_t> copy) {
    std::optional<Record> secret;
    {
        std::lock_guard lock(_mutex);
        reap_ended(_held);
        if (!_last || (copy && _last->number != *copy)) return false;
        secret = std::exchange(_last, std::nullopt);
    }
    std::optional<std::string> held = read_with_system_command(secret->search_path);
    if (!held) return false;
    const bool ours = digest_of(*held) == secret->digest;
    OPENSSL_cleanse(held->data(), held->size());
    if (!ours) return false;
    try {
        copy_with_system_command("", secret->search_path);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void copy_with_system_command(std::string_view text, const std::optional<std::string>& search_path) {
    const std::string path = effective_search_path(search_path);
    for (const auto& command : commands) {
        if (auto program = find_program(command.program, path)) {
            run_with_input(*program, command, text);
            if (&command == &commands[0]) await_take_over(std::filesystem::path(*program).parent_path().string(), text);
            return;
        }
    }
    throw std::runtime_error(no_program);
}

int copy_held_by_this_process(std::string_view text, const std::optional<std::string>& search_path) {
    const std::string path = effective_search_path(search_path);
    for (const auto& command : held_commands) {
        if (auto program = find_program(command.program, path)) {
            const auto [child, input] = start_held(*program, command);
            send_input(input, text);
            if (&command == &held_commands[0]) await_take_over(std::filesystem::path(*program).parent_path().string(), text);
            return child;
        }
    }
    throw std::runtime_error(no_program);
}

}  // namespace brisklore
