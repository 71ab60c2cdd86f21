// The whole program over a long run: the application on the transaction page of a registered
// cell on a local devnet, while another cell streams ten cell messages a second to it. Reported:
// the messages sent against those the page showed (none should be lost, none shown twice), the
// memory of all the program's processes together (ours, WebKit's web and network processes, as
// PSS) after a warm-up and at the end with the growth between, and the number of entries in the
// page's lists at the end (they are capped).
//
// Everything is real: the devnet and the demo agent run as processes on 127.0.0.1 and the
// program's processes trust the devnet's CA through SSL_CERT_FILE. The two cells are made and
// connected by the veltrane tool, the program's cell with plain stored credentials in a home of
// its own. The sender is a Cell of the library in this process. The application runs afresh as
// a child ("--child") exactly as the program does, on a copy of the real templates in which
// the transaction page carries one more script: it watches the messages list and reports the
// number in each message that lands there through an extra bridge operation.
//
//     soak_bench [--minutes=10]        (or VELTRANE_SOAK_MINUTES; fractions allowed)
//
// Needs a display (DISPLAY) and the built devnet, demo agent and tool.

#include "app/startup.hpp"
#include "bench/child_process.hpp"
#include "bench/probed_templates.hpp"
#include "bench/process_memory.hpp"
#include "tests/support/devnet_processes.hpp"
#include "veltrane/cell/cell_session.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/config.hpp"
#include "veltrane/logging.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using veltrane::Json;
using veltrane::bench::say;
using Clock = std::chrono::steady_clock;

double soak_minutes = 10;                  // set from the command line or the environment
constexpr auto messages_interval = 100ms;  // ten a second
constexpr auto page_patience = 120s;       // for the transaction page to show
constexpr auto drain_patience = 60s;       // for the last messages to reach the page
constexpr auto quiet_enough = 15s;         // no new message for this long: the rest is lost
constexpr auto progress_interval = 60s;
constexpr long examples = 10;              // of the lost, of those shown twice, of log problems

// The text of message number `seq`; the page's script finds the number in it.
std::string message_text(long seq) { return "soak #" + std::to_string(seq); }

// --- the child ------------------------------------------------------------------------------

// Watches the messages list: the number of every message added to it goes to the application
// twice a second, with the entries of both lists, through the operation "soak_seen". A batch
// whose call failed goes with the next one.
const char* probe_script = R"(<script nonce="{{nonce}}">
(() => {
  const messages = document.getElementById('messages-list');
  const feed = document.getElementById('feed-list');
  let seen = [];
  new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        const body = node.querySelector && node.querySelector('.message-text');
        const found = body && /soak #(\d+)/.exec(body.textContent);
        if (found) seen.push(Number(found[1]));
      }
    }
  }).observe(messages, { childList: true });
  const report = () => {
    const batch = seen;
    seen = [];
    bridge.soak_seen(batch, messages.childElementCount, feed.childElementCount).catch(() => { seen = batch.concat(seen); });
  };
  setInterval(report, 500);
  bridge.loaded('tx');
})();
</script>)";

// "seen <messages entries> <feed entries> <number>..."
Json soak_seen(const Json& args) {
    std::string line = "seen " + std::to_string(args.at(1).get<long>()) + " " + std::to_string(args.at(2).get<long>());
    for (const Json& seq : args.at(0)) line += " " + std::to_string(seq.get<long>());
    say(line);
    return Json();
}

// A field of /proc/<pid>/smaps_rollup, in KiB; 0 when it cannot be read.
long rollup_kib(int pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// The anonymous part of the PSS (the heaps) of this process ("anon_ui"), of each kind of
// process below it ("anon_web", "anon_network", "anon_other") and of all ("anon"). Unlike the
// whole PSS it does not move when other programs on the machine map the same libraries, so it
// shows what the program itself holds.
std::map<std::string, long> anonymous_memory() {
    std::map<int, int> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            parents[std::stoi(name)] = veltrane::bench::parent_of(std::stoi(name));
        }
    }
    std::map<std::string, long> out{{"anon_ui", rollup_kib(::getpid(), "Pss_Anon")}};
    out["anon"] = out["anon_ui"];
    for (const auto& [pid, parent] : parents) {
        int up = parent;
        while (up > 1 && up != ::getpid()) up = parents.contains(up) ? parents[up] : -1;
        if (up != ::getpid()) continue;
        const std::string command = veltrane::bench::command_of(pid);
        const std::string kind = command.starts_with("WebKitWebProces") ? "anon_web"
                                 : command.starts_with("WebKitNetworkPr") ? "anon_network"
                                                                          : "anon_other";
        const long kib = rollup_kib(pid, "Pss_Anon");
        out[kind] += kib;
        out["anon"] += kib;
    }
    return out;
}

// "memory ui=… web=… network=… total=… anon_ui=… anon_web=… … anon=…"
void report_memory() {
    std::string line = "memory";
    for (const auto& [kind, kib] : veltrane::bench::process_memory()) line += " " + kind + "=" + std::to_string(kib);
    for (const auto& [kind, kib] : anonymous_memory()) line += " " + kind + "=" + std::to_string(kib);
    say(line);
}

// Lines from the parent: "memory" reports the memory of the child's processes, "quit" ends it.
// The reader holds the context: it reads on after the run has ended.
void read_parent_commands(std::shared_ptr<brisklore::AppContext> context) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "memory") {
            report_memory();
        } else if (line == "quit") {
            if (auto window = context->window()) window->quit();
        }
    }
}

int run_child(const fs::path& templates, const std::string& network) {
    const auto context = std::make_shared<brisklore::AppContext>();
    veltrane::ClientConfig config;
    config.network = network;
    config.default_network = network;
    context->set_client_config(config);
    brisklore::AppSetup setup;
    setup.template_dir = templates;
    setup.stand_in_operations.emplace("loaded", [](const Json& args) {
        say("loaded " + args.at(0).get<std::string>());
        return Json();
    });
    setup.stand_in_operations.emplace("soak_seen", soak_seen);
    std::thread(read_parent_commands, context).detach();
    const int status = brisklore::run_app(*context, setup);
    context->set_window(nullptr);  // the window goes here, on its own thread
    return status;
}

// --- the parent: the application as a child process -----------------------------------------

// What the child's page reported.
struct PageReports {
    std::mutex mutex;
    std::condition_variable changed;
    bool loaded = false;
    bool ended = false;  // the child's output closed
    std::map<long, int> shown;  // times each message number landed in the messages list
    long shown_total = 0;
    Clock::time_point last_shown = Clock::now();
    long message_entries = -1;
    long feed_entries = -1;
    std::vector<std::map<std::string, long>> memory;
};

void take_seen_line(PageReports& reports, const std::string& line) {
    std::istringstream fields(line.substr(5));
    fields >> reports.message_entries >> reports.feed_entries;
    for (long seq = 0; fields >> seq;) {
        ++reports.shown[seq];
        ++reports.shown_total;
        reports.last_shown = Clock::now();
    }
}

// Reads the child's lines until its output closes.
void read_child_lines(veltrane::bench::ChildProcess& child, PageReports& reports) {
    while (const auto line = child.read_line()) {
        {
            std::lock_guard lock(reports.mutex);
            if (line->starts_with("seen ")) {
                take_seen_line(reports, *line);
            } else if (*line == "loaded tx") {
                reports.loaded = true;
            } else if (line->starts_with("memory")) {
                reports.memory.push_back(veltrane::bench::parse_memory_line(*line));
            }
        }
        reports.changed.notify_all();
    }
    std::lock_guard lock(reports.mutex);
    reports.ended = true;
    reports.changed.notify_all();
}

class ChildApp {
public:
    // Starts this program as the application; its standard error goes to `log`.
    ChildApp(const fs::path& templates, const std::string& network, const std::map<std::string, std::string>& env,
             const fs::path& log)
        : _child({.args = {"--child=" + templates.string(), "--network=" + network}, .env = env, .err = log, .input = true}) {
        _reader = std::thread(read_child_lines, std::ref(_child), std::ref(reports));
    }
    ~ChildApp() {
        _child.end();
        if (_reader.joinable()) _reader.join();
    }
    ChildApp(const ChildApp&) = delete;
    ChildApp& operator=(const ChildApp&) = delete;

    void send(const std::string& command) { _child.send(command); }

    // Waits until `test` holds for the reports (under their lock), the child's output closed,
    // or `limit` passed; whether `test` held.
    template <class Test>
    bool wait_until(Test test, Clock::duration limit) {
        std::unique_lock lock(reports.mutex);
        reports.changed.wait_for(lock, limit, [&] { return test() || reports.ended; });
        return test();
    }

    // The child's memory, asked for now.
    std::map<std::string, long> memory() {
        std::size_t before = 0;
        {
            std::lock_guard lock(reports.mutex);
            before = reports.memory.size();
        }
        send("memory");
        if (!wait_until([&] { return reports.memory.size() > before; }, 30s)) {
            throw std::runtime_error("the application did not report its memory");
        }
        std::lock_guard lock(reports.mutex);
        return reports.memory.back();
    }

    // Whether the child ended within `limit`; its exit status is not needed.
    bool wait_for_end(Clock::duration limit) { return _child.wait_for_end(limit); }

    void quit() {
        send("quit");
        if (!wait_for_end(30s)) throw std::runtime_error("the application did not end");
    }

    PageReports reports;

private:
    veltrane::bench::ChildProcess _child;
    std::thread _reader;
};

// --- the parent: the sending cell -----------------------------------------------------------

struct SendTally {
    long sent = 0;            // the network took them
    std::set<long> failed;    // refused or failed on the way
    std::string first_error;
};

asio::awaitable<void> send_one(veltrane::Cell& cell, const std::string& from, const std::string& to, long seq, SendTally& tally) {
    const Json data{{"cell_message",
                     {{"id", seq},
                      {"from_cell_id", from},
                      {"to_cell_id", to},
                      {"message", message_text(seq)},
                      {"timestamp", std::to_string(std::time(nullptr))}}}};
    try {
        if (co_await cell.stream(data, to)) {
            ++tally.sent;
            co_return;
        }
        if (tally.first_error.empty()) tally.first_error = "the network refused message " + std::to_string(seq);
    } catch (const std::exception& e) {
        if (tally.first_error.empty()) tally.first_error = e.what();
    }
    tally.failed.insert(seq);
}

// Messages 1, 2, … one per interval until `until`; a late one is followed at once by the next.
asio::awaitable<void> stream_messages(veltrane::Cell& cell, std::string from, std::string to, Clock::time_point until,
                                      SendTally& tally) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (long seq = 1; Clock::now() < until; ++seq) {
        co_await send_one(cell, from, to, seq, tally);
        next += messages_interval;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Streams from the cell whose credentials are in `credentials` to `to` until `until`, on a
// thread of its own.
class Sender {
public:
    Sender(const std::string& network, const fs::path& credentials, std::string from, std::string to, Clock::time_point until) {
        veltrane::ClientConfig config;
        config.network = network;
        config.credentials_path = credentials;
        _cell = std::make_unique<veltrane::Cell>(config);
        auto body = [from = std::move(from), to = std::move(to), until, this](veltrane::Cell& c) {
            return stream_messages(c, from, to, until, _tally);
        };
        asio::co_spawn(_io, veltrane::with_cell(*_cell, body), asio::detached);
        _thread = std::thread([this] { _io.run(); });
    }
    ~Sender() { finish(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Waits for the last message; the tally.
    const SendTally& finish() {
        if (_thread.joinable()) _thread.join();
        return _tally;
    }

private:
    asio::io_context _io;
    std::unique_ptr<veltrane::Cell> _cell;
    SendTally _tally;
    std::thread _thread;
};

// --- the parent: one soak -------------------------------------------------------------------

struct SoakResult {
    SendTally tally;
    long distinct_shown = 0;
    long lost = 0;
    long twice = 0;          // messages shown more than once
    long never_sent = 0;     // numbers shown that were not sent (should not occur)
    std::vector<long> lost_examples, twice_examples;  // the first few numbers of each
    long message_entries = 0;
    long feed_entries = 0;
    double warmup_seconds = 0;
    std::map<std::string, long> warm;  // KiB after the warm-up
    std::map<std::string, long> end;   // KiB at the end
    std::vector<std::pair<double, std::map<std::string, long>>> samples;  // seconds in, KiB
    long log_problems = 0;  // the application's WARNING and ERROR lines
    std::vector<std::string> log_problem_examples;
};

// The run's folders and processes: the devnet with the agent, the two cells, the templates.
struct SoakSetup {
    veltrane::testing::DevnetProcesses net;
    std::string app_host;
    std::string sender_host;
    fs::path templates = net.dir() / "templates";
    fs::path app_home = net.dir() / "app";

    SoakSetup() {
        app_host = net.onboard("app");
        sender_host = net.onboard("sender");
        veltrane::bench::copy_probed_templates(templates, {{"tx", probe_script}});
        // The sender in this process trusts the devnet as the children do.
        for (const auto& [k, v] : net.trust()) ::setenv(k.c_str(), v.c_str(), 1);
    }
};


// Messages 1 to `sent_until` were sent, less those that failed on the way.
void count_shown(const PageReports& reports, long sent_until, SoakResult& result) {
    for (const auto& [seq, times] : reports.shown) {
        if (seq < 1 || seq > sent_until) {
            ++result.never_sent;
            continue;
        }
        ++result.distinct_shown;
        if (times > 1 && ++result.twice <= examples) result.twice_examples.push_back(seq);
    }
    for (long seq = 1; seq <= sent_until; ++seq) {
        if (result.tally.failed.contains(seq) || reports.shown.contains(seq)) continue;
        if (++result.lost <= examples) result.lost_examples.push_back(seq);
    }
    result.message_entries = reports.message_entries;
    result.feed_entries = reports.feed_entries;
}

// Waits until every sent message reached the page, or none came for a while.
void drain(ChildApp& app, long sent) {
    const auto until = Clock::now() + drain_patience;
    while (Clock::now() < until) {
        const bool settled = app.wait_until(
            [&] {
                return static_cast<long>(app.reports.shown.size()) >= sent || Clock::now() - app.reports.last_shown > quiet_enough;
            },
            1s);
        if (settled) break;
    }
    std::this_thread::sleep_for(1s);  // the page's last report of its lists
}

double mib(const std::map<std::string, long>& kib, const std::string& kind) {
    return kib.contains(kind) ? static_cast<double>(kib.at(kind)) / 1024.0 : 0;
}

// A memory sample kept for the summary, with a progress line.
void sample_memory(ChildApp& app, Clock::time_point start, SoakResult& result) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto kib = app.memory();
    result.samples.emplace_back(seconds, kib);
    long shown = 0;
    {
        std::lock_guard lock(app.reports.mutex);
        shown = app.reports.shown_total;
    }
    std::fprintf(stderr, "soak: %5.0f s, %ld shown, PSS total %.1f MiB (web %.1f, anonymous %.1f)\n", seconds, shown,
                 mib(kib, "total"), mib(kib, "web"), mib(kib, "anon"));
}

// Sleeps until `until`, with a memory sample now and then.
void soak_until(ChildApp& app, Clock::time_point start, Clock::time_point until, SoakResult& result) {
    while (Clock::now() < until) {
        const auto next = std::min(until, Clock::now() + progress_interval);
        std::this_thread::sleep_until(next);
        if (next < until) sample_memory(app, start, result);
    }
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string log_end(const fs::path& log) {
    const std::string text = read_text(log);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// The application's WARNING and ERROR lines: how many, and the first few.
void take_log_problems(const fs::path& log, SoakResult& result) {
    std::istringstream lines(read_text(log));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" - WARNING - ") == std::string::npos && line.find(" - ERROR - ") == std::string::npos) continue;
        if (++result.log_problems <= examples) result.log_problem_examples.push_back(line.substr(0, 200));
    }
}

SoakResult soak_once(SoakSetup& setup) {
    const fs::path log = setup.net.dir() / "app.log";
    auto env = setup.net.trust();
    env["HOME"] = setup.app_home.string();
    ChildApp app(setup.templates, setup.net.network(), env, log);
    if (!app.wait_until([&] { return app.reports.loaded; }, page_patience)) {
        throw std::runtime_error("the transaction page did not show; the application's log ends:\n" + log_end(log));
    }

    const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(soak_minutes * 60));
    const auto start = Clock::now();
    SoakResult result;
    result.warmup_seconds = std::min(60.0, soak_minutes * 6);  // a minute, or a tenth of a shorter run
    const auto warm = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(result.warmup_seconds));
    Sender sender(setup.net.network(), setup.net.dir() / "sender" / ".veltrane", setup.sender_host, setup.app_host,
                  start + duration);
    std::this_thread::sleep_until(warm);
    sample_memory(app, start, result);
    result.warm = result.samples.back().second;
    soak_until(app, start, start + duration, result);
    result.tally = sender.finish();
    const long sent_until = result.tally.sent + static_cast<long>(result.tally.failed.size());  // the highest number

    drain(app, result.tally.sent);
    sample_memory(app, start, result);
    result.end = result.samples.back().second;
    {
        std::lock_guard lock(app.reports.mutex);
        count_shown(app.reports, sent_until, result);
    }
    app.quit();
    take_log_problems(log, result);
    return result;
}

double growth_percent(const SoakResult& r, const std::string& kind) {
    const double warm = r.warm.contains(kind) ? static_cast<double>(r.warm.at(kind)) : 0;
    const double end = r.end.contains(kind) ? static_cast<double>(r.end.at(kind)) : 0;
    return warm > 0 ? (end - warm) / warm * 100 : 0;
}

// A collected heap swings between collections; what it keeps is its floor. The lowest of `kind`
// in the first and in the last quarter of the samples after the warm-up: a leak raises the
// second, garbage that waits for a collection does not.
std::pair<double, double> floors(const SoakResult& r, const std::string& kind) {
    std::vector<long> values;
    for (const auto& [seconds, kib] : r.samples) {
        if (seconds >= r.warmup_seconds - 1 && kib.contains(kind)) values.push_back(kib.at(kind));
    }
    if (values.empty()) return {0, 0};
    const std::size_t quarter = std::max<std::size_t>(1, values.size() / 4);
    const long first = *std::min_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(quarter));
    const long last = *std::min_element(values.end() - static_cast<std::ptrdiff_t>(quarter), values.end());
    return {first / 1024.0, last / 1024.0};
}

double floor_growth_percent(const SoakResult& r, const std::string& kind) {
    const auto [first, last] = floors(r, kind);
    return first > 0 ? (last - first) / first * 100 : 0;
}

void print_examples(const char* what, const std::vector<long>& numbers) {
    if (numbers.empty()) return;
    std::string list;
    for (long seq : numbers) list += " " + std::to_string(seq);
    std::printf("    %s, the first:%s\n", what, list.c_str());
}

void print_summary(const SoakResult& r) {
    std::printf("\nSoak of %.2f minutes, a message every %lld ms\n", soak_minutes,
                static_cast<long long>(messages_interval.count()));
    std::printf("  %-34s %10ld\n", "messages sent", r.tally.sent);
    std::printf("  %-34s %10ld\n", "messages failed to send", static_cast<long>(r.tally.failed.size()));
    std::printf("  %-34s %10ld\n", "distinct messages shown", r.distinct_shown);
    std::printf("  %-34s %10ld   (goal 0)\n", "lost", r.lost);
    std::printf("  %-34s %10ld   (goal 0)\n", "shown twice or more", r.twice);
    print_examples("lost", r.lost_examples);
    print_examples("shown twice", r.twice_examples);
    if (r.never_sent > 0) std::printf("  %-34s %10ld\n", "shown but never sent", r.never_sent);
    std::printf("  %-34s %10ld   (cap 200)\n", "messages list entries at the end", r.message_entries);
    std::printf("  %-34s %10ld   (cap 200)\n", "live feed entries at the end", r.feed_entries);
    std::printf("  %-34s %13s %10s %10s\n", "PSS (MiB)", "after warm-up", "at end", "growth");
    for (const char* kind : {"ui", "web", "network", "other", "total", "anon_ui", "anon_web", "anon_network", "anon_other", "anon"}) {
        if (!r.warm.contains(kind) && !r.end.contains(kind)) continue;
        std::printf("    %-32s %13.1f %10.1f %9.1f%%\n", kind, mib(r.warm, kind), mib(r.end, kind), growth_percent(r, kind));
    }
    std::printf("  (warm-up %.0f s; the goal for the total's growth is under 5%%; anon: the anonymous part, the heaps)\n",
                r.warmup_seconds);
    std::printf("  %-34s %13s %10s %10s\n", "lowest (MiB)", "first quarter", "last quarter", "growth");
    for (const char* kind : {"total", "anon_ui", "anon_web", "anon_network", "anon"}) {
        const auto [first, last] = floors(r, kind);
        if (first <= 0) continue;
        std::printf("    %-32s %13.1f %10.1f %9.1f%%\n", kind, first, last, floor_growth_percent(r, kind));
    }
    std::printf("  %-34s %13s %10s %10s %10s %10s\n", "PSS over time (MiB)", "total", "web", "anon", "anon_ui", "anon_web");
    for (const auto& [seconds, kib] : r.samples) {
        std::printf("    %-32s %13.1f %10.1f %10.1f %10.1f %10.1f\n", (std::to_string(std::lround(seconds)) + " s").c_str(),
                    mib(kib, "total"), mib(kib, "web"), mib(kib, "anon"), mib(kib, "anon_ui"), mib(kib, "anon_web"));
    }
    std::printf("  %-34s %10ld\n", "application warnings and errors", r.log_problems);
    for (const auto& line : r.log_problem_examples) std::printf("    %s\n", line.c_str());
    if (!r.tally.first_error.empty()) std::printf("  first send failure: %s\n", r.tally.first_error.c_str());
    std::fflush(stdout);
}

void set_counters(benchmark::State& state, const SoakResult& r) {
    state.counters["sent"] = static_cast<double>(r.tally.sent);
    state.counters["send_failed"] = static_cast<double>(r.tally.failed.size());
    state.counters["shown"] = static_cast<double>(r.distinct_shown);
    state.counters["lost"] = static_cast<double>(r.lost);
    state.counters["twice"] = static_cast<double>(r.twice);
    state.counters["message_entries"] = static_cast<double>(r.message_entries);
    state.counters["feed_entries"] = static_cast<double>(r.feed_entries);
    state.counters["pss_warm_MiB"] = mib(r.warm, "total");
    state.counters["pss_end_MiB"] = mib(r.end, "total");
    state.counters["pss_growth_pct"] = growth_percent(r, "total");
    state.counters["anon_growth_pct"] = growth_percent(r, "anon");
    state.counters["anon_floor_growth_pct"] = floor_growth_percent(r, "anon");
}

void soak(benchmark::State& state) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no display (DISPLAY)");
        return;
    }
    for (auto _ : state) {
        try {
            SoakSetup setup;
            const auto start = Clock::now();
            const SoakResult result = soak_once(setup);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            print_summary(result);
            set_counters(state, result);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

BENCHMARK(soak)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

// The run's length: --minutes=N on the command line (taken out of argv), else
// VELTRANE_SOAK_MINUTES, else ten minutes.
void take_minutes(int& argc, char** argv) {
    if (const char* env = std::getenv("VELTRANE_SOAK_MINUTES")) soak_minutes = std::atof(env);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--minutes=")) {
            soak_minutes = std::atof(argv[i] + 10);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (!(soak_minutes > 0)) throw std::invalid_argument("the soak's minutes must be above 0");
}

}  // namespace

int main(int argc, char** argv) {
    std::string templates, network;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--child=")) templates = arg.substr(8);
        if (arg.starts_with("--network=")) network = arg.substr(10);
    }
    if (!templates.empty()) return run_child(templates, network);
    take_minutes(argc, argv);
    veltrane::set_stderr_level(spdlog::level::warn);  // not a line per message sent
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
