#include "app/bridge/auto_lock.hpp"

#include "app/app_log.hpp"
#include "app/bridge/page_opener.hpp"
#include "app/bridge/page_renderer.hpp"
#include "app/runtime/app_context.hpp"
#include "app/runtime/sync_listener.hpp"
#include "app/vault/credential_vault.hpp"

namespace brisklore {

AutoLock::AutoLock(AppContext& context) : _context(context) {}

AutoLock::~AutoLock() { stop(); }

void AutoLock::set_options(Options options) {
    std::lock_guard lock(_mutex);
    _options = std::move(options);
}

std::chrono::steady_clock::time_point AutoLock::_now() const {
    Clock clock;
    {
        std::lock_guard lock(_mutex);
        clock = _options.clock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

std::optional<std::chrono::minutes> AutoLock::_idle_limit() const {
    IdleLimit limit;
    {
        std::lock_guard lock(_mutex);
        limit = _options.idle_limit;
    }
    return limit ? limit() : _context.preferences().get().auto_lock;
}

void AutoLock::watch_session() {
    auto signals = std::make_unique<SessionSignals>([this](const std::string& reason) { request_lock(reason); });
    std::lock_guard lock(_mutex);
    if (!_stopping) _signals = std::move(signals);
}

void AutoLock::note_input() {
    const auto now = _now();
    std::lock_guard lock(_mutex);
    _last_input = now;
}

void AutoLock::request_lock(std::string reason) {
    {
        std::lock_guard lock(_mutex);
        if (_stopping) return;
        _requested = std::move(reason);
    }
    _start_watch();
    _wake.notify_all();
}

bool AutoLock::lock(const std::string& reason) {
    std::lock_guard session(_session);
    return _lock(reason);
}

bool AutoLock::_lock(const std::string& reason) {
    ++_locks;  // unlocks under way give up
    const auto cell = _vault_cell.lock();
    _vault_cell.reset();
    if (!cell || _context.cell() != cell) return false;
    // Without a vault there is nothing to unlock with: a cell whose vault was reset stays.
    if (!CredentialVault(_context.vault_options()).is_encrypted()) return false;

    app_log().info("Locking the vault: {}", reason);
    ++_locked;
    stop_sync_listener(_context);
    // The slot empties now; the listener's consumer ends and the cell closes on the loop, which
    // is not waited for here: an unlock there may be waiting for this lock to end.
    swap_shared_cell_soon(_context, nullptr);
    // What the cell received leaves memory now; the loop clears it again once its consumer has
    // ended, for a push that came in meanwhile.
    _context.kept_pushes().clear();
    _context.secret_clipboard()->clear();
    try {
        if (_context.window()) show_page(render_fixed_page(Page::unlock, _context.renderer()), _context);
    } catch (const std::exception& e) {
        app_log().error("Failed to show the unlock page: {}", e.what());
    }
    return true;
}

bool AutoLock::check_idle() {
    if (!unlocked()) return false;
    const auto limit = _idle_limit();  // may read a file: outside the session's lock
    if (!limit) return false;
    std::lock_guard session(_session);  // an unlock or input meanwhile is seen below
    std::chrono::steady_clock::time_point last_input;
    {
        std::lock_guard lock(_mutex);
        last_input = _last_input;
    }
    if (_now() - last_input < *limit) return false;
    const auto minutes = limit->count();
    return _lock("no input for " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes"));
}

std::uint64_t AutoLock::ticket() const {
    std::lock_guard session(_session);
    return _locks;
}

bool AutoLock::adopt(std::uint64_t ticket, const std::shared_ptr<veltrane::Cell>& cell,
                     const std::function<void()>& step) {
    {
        std::lock_guard session(_session);
        if (ticket != _locks) return false;
        if (step) step();
        _vault_cell = cell;
        note_input();  // the idle time counts from the unlock
    }
    _start_watch();
    return true;
}

bool AutoLock::finish(std::uint64_t ticket, const std::function<void()>& step) {
    std::lock_guard session(_session);
    if (ticket != _locks) return false;
    step();
    return true;
}

bool AutoLock::unlocked() const {
    std::lock_guard session(_session);
    const auto cell = _vault_cell.lock();
    return cell && _context.cell() == cell;
}

std::uint64_t AutoLock::locked_count() const {
    std::lock_guard session(_session);
    return _locked;
}

void AutoLock::_start_watch() {
    std::lock_guard lock(_mutex);
    if (_stopping || _thread.joinable()) return;
    _thread = std::thread([this] { _watch_loop(); });
}

void AutoLock::_watch_loop() {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
        _wake.wait_for(lock, _options.check_every, [this] { return _stopping || _requested.has_value(); });
        if (_stopping) break;
        std::optional<std::string> reason = std::move(_requested);
        _requested.reset();
        lock.unlock();
        if (reason) {
            this->lock(*reason);
        } else {
            check_idle();
        }
        lock.lock();
    }
}

void AutoLock::stop() {
    std::unique_ptr<SessionSignals> signals;
    std::thread thread;
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        signals = std::move(_signals);
        thread = std::move(_thread);
    }
    _wake.notify_all();
    signals.reset();
    if (thread.joinable()) thread.join();
}

}  // namespace brisklore
