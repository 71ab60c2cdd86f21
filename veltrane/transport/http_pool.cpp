// The connection pool: per endpoint and in total a limited number of slots, the idle
// connections kept alive for later requests, the requests waiting for a slot in the order
// they came, and the check that an idle connection is still fit for use. What goes over a
// connection is the exchange's (http_exchange.cpp).

#include "veltrane/transport/http_pool.hpp"

#include "veltrane/cancellation.hpp"
#include "veltrane/transport/connector.hpp"
#include "veltrane/transport/http_exchange.hpp"
#include "veltrane/wake_signal.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace veltrane::http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

using net::Target;

// An idle connection is fit for another request only while the server has neither closed it
// nor sent anything: a FIN, a TLS close_notify or stray bytes all disqualify it.
bool fit_after_idle(Connection& connection) {
    auto& socket = connection.tcp().socket();
    if (!socket.is_open()) return false;
    char byte;
    // Records that came in with the last reply sit in the TLS layer's buffers, not in the
    // socket: a close_notify sent right behind the reply is only seen there.
    SSL* tls = connection.stream.native_handle();
    if (SSL_get_shutdown(tls) & SSL_RECEIVED_SHUTDOWN) return false;
    // Only records not yet looked at need the TLS layer's verdict (a session ticket leaves the
    // connection fit, anything else does not); with none, the socket alone tells.
    if (SSL_has_pending(tls) == 1 || BIO_ctrl_pending(SSL_get_rbio(tls)) > 0) {
        ERR_clear_error();
        const int peeked = SSL_peek(tls, &byte, 1);
        const int peek_error = SSL_get_error(tls, peeked);
        ERR_clear_error();
        if (peeked > 0 || peek_error != SSL_ERROR_WANT_READ) return false;
    }
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

class Pool;

// The pools of one execution context. When the context shuts down (on its destruction or an
// explicit shutdown), the pools still alive release their sockets while the context's
// services still exist and are marked, so that a session that outlives its io_context (a
// Cell destroyed after it, with its session open) later touches nothing of the context.
class PoolRegistry final : public asio::execution_context::service {
public:
    struct Shared {
        std::mutex mutex;
        std::set<Pool*> pools;
        bool context_gone = false;
    };

    inline static asio::execution_context::id id;

    explicit PoolRegistry(asio::execution_context& context)
        : asio::execution_context::service(context), shared(std::make_shared<Shared>()) {}

    const std::shared_ptr<Shared> shared;

private:
    void shutdown() override;
};

class Pool final : public Session, public std::enable_shared_from_this<Pool> {
public:
    Pool(asio::any_io_executor executor, PoolSettings settings)
        : _executor(std::move(executor)),
          _settings(settings),
          _tls(net::client_tls_context()),
          _dns(settings.dns_ttl),
          _registry(asio::use_service<PoolRegistry>(asio::query(_executor, asio::execution::context)).shared) {
        std::lock_guard lock(_registry->mutex);
        _registry->pools.insert(this);
    }

    ~Pool() override {
        std::lock_guard lock(_registry->mutex);
        if (_registry->context_gone) return;  // the sockets went with the context
        _registry->pools.erase(this);
        for (auto& [key, endpoint] : _endpoints) {
            for (auto& connection : endpoint.idle) connection->close();
        }
    }

    // The execution context is shutting down: close and drop every connection now, and
    // take no more requests. Connections held by requests in flight are closed here and
    // dropped when the context destroys those requests.
    void release_for_shutdown() {
        _closed = true;
        for (auto& [key, endpoint] : _endpoints) {
            _open -= endpoint.idle.size();
            endpoint.open -= endpoint.idle.size();
            endpoint.idle.clear();
        }
        for (Connection* connection : _busy) connection->close();
        for (Connection* connection : _opening) connection->close();
    }

    asio::awaitable<Reply> request(Method method, std::string url, std::string body) override;
    void close() override;
    bool closed() const override { return _closed; }
    asio::awaitable<void> released(Clock::time_point deadline) override;
    std::size_t open_connections() const override { return _open; }

private:
    struct Endpoint {
        std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
        std::size_t open = 0;                           // idle, busy and being opened
    };

    // A request waiting for a connection. The pool hands it a connection or a reserved slot,
    // or tells it the session closed, then wakes it.
    struct Waiter {
        Waiter(std::string k, const asio::any_io_executor& executor) : key(std::move(k)), signal(executor) {}
        std::string key;
        WakeSignal signal;
        std::unique_ptr<Connection> connection;
        bool slot = false;
        bool session_closed = false;
        bool queued = true;
    };

    // A connection in use by one request. Unless kept, it is closed when the lease ends, so
    // that a failed or interrupted exchange never returns its connection to the pool.
    class Lease {
    public:
        Lease(std::shared_ptr<Pool> pool, std::string key, std::unique_ptr<Connection> connection)
            : _pool(std::move(pool)), _key(std::move(key)), _connection(std::move(connection)) {
            _pool->_busy.push_back(_connection.get());
        }
        Lease(Lease&&) = default;
        ~Lease() {
            if (_connection) _pool->_discard(_key, std::move(_connection));
        }
        Connection& connection() { return *_connection; }
        void keep() { _pool->_give_back(_key, std::move(_connection)); }

    private:
        std::shared_ptr<Pool> _pool;
        std::string _key;
        std::unique_ptr<Connection> _connection;
    };

    // Releases a reserved slot when opening its connection fails.
    struct SlotGuard {
        Pool* pool;
        const std::string& key;
        bool armed = true;
        ~SlotGuard() {
            if (armed) pool->_release_slot(key);
        }
    };

    asio::awaitable<Lease> _acquire(const Target& target, const std::string& key, Clock::time_point deadline);
    asio::awaitable<std::unique_ptr<Connection>> _open_connection(const Target& target, Clock::time_point deadline);

    bool _has_room(const std::string& key);
    void _give_back(const std::string& key, std::unique_ptr<Connection> connection);
    void _discard(const std::string& key, std::unique_ptr<Connection> connection);
    void _release_slot(const std::string& key);
    void _dispatch();
    // Takes the waiter off the queue and resumes it with what it was handed.
    std::list<Waiter*>::iterator _wake(std::list<Waiter*>::iterator it);

    asio::any_io_executor _executor;
    PoolSettings _settings;
    ssl::context _tls;
    std::map<std::string, Endpoint> _endpoints;
    std::size_t _open = 0;
    std::list<Waiter*> _waiters;  // in arrival order
    // Few at a time (the pool's limits), so plain vectors: no allocation per request.
    std::vector<Connection*> _busy;
    std::vector<Connection*> _opening;  // in their TCP connect or TLS handshake
    net::DnsCache _dns;
    // Requests mostly go to one URL after another: the last one's parts and pool key are kept.
    std::string _last_url;
    Target _last_target;
    std::string _last_key;
    WakeSignal* _release_waiter = nullptr;  // woken when the last connection is let go after close()
    std::shared_ptr<PoolRegistry::Shared> _registry;
    bool _closed = false;
};

asio::awaitable<Reply> Pool::request(Method method, std::string url, std::string body) {
    const auto self = shared_from_this();
    if (url != _last_url || _last_url.empty()) {
        _last_target = https_target(url);
        _last_key = _last_target.endpoint();
        _last_url = url;
    }
    Exchange exchange(method, _last_target, std::move(body), _settings);
    const std::string key = _last_key;
    for (;;) {
        const auto connect_deadline = std::min(Clock::now() + _settings.connect_timeout, exchange.total_deadline());
        Lease lease = co_await _acquire(exchange.target(), key, connect_deadline);
        Outcome outcome = co_await exchange.attempt(lease.connection());
        if (!outcome.ec) {
            if (outcome.keep_alive) lease.keep();
            co_return std::move(outcome.reply);
        }
        co_await throw_if_cancelled();
        if (!exchange.may_resend(lease.connection(), outcome)) exchange.fail(outcome);
    }
}

asio::awaitable<Pool::Lease> Pool::_acquire(const Target& target, const std::string& key, Clock::time_point deadline) {
    for (;;) {
        if (_closed) throw TransportError("The HTTP session is closed", NetworkFailure::other);
        Endpoint& endpoint = _endpoints[key];
        while (!endpoint.idle.empty()) {
            auto connection = std::move(endpoint.idle.back());
            endpoint.idle.pop_back();
            if (fit_after_idle(*connection)) co_return Lease(shared_from_this(), key, std::move(connection));
            connection->close();
            --endpoint.open;
            --_open;
        }
        if (_has_room(key)) {
            ++endpoint.open;
            ++_open;
            SlotGuard guard{this, key};
            auto connection = co_await _open_connection(target, deadline);
            guard.armed = false;
            co_return Lease(shared_from_this(), key, std::move(connection));
        }

        Waiter waiter(key, _executor);
        _waiters.push_back(&waiter);
        // Leaves the queue on every way out; what the pool handed over goes back to it when
        // this coroutine does not take it (cancelled, or destroyed with its io_context).
        struct Leave {
            Pool* pool;
            Waiter& waiter;
            ~Leave() {
                if (waiter.queued) std::erase(pool->_waiters, &waiter);
                if (waiter.connection) pool->_discard(waiter.key, std::move(waiter.connection));
                if (waiter.slot) pool->_release_slot(waiter.key);
            }
        } leave{this, waiter};

        co_await waiter.signal.wait(deadline);
        // Closed after this request was handed a connection or a slot but before it resumed:
        // it has sent nothing yet, and what it was handed goes back with it.
        if (_closed) throw TransportError("The HTTP session is closed", NetworkFailure::other);
        if (waiter.connection) {
            co_return Lease(shared_from_this(), key, std::move(waiter.connection));
        }
        if (waiter.slot) {
            waiter.slot = false;
            SlotGuard guard{this, key};
            auto connection = co_await _open_connection(target, deadline);
            guard.armed = false;
            co_return Lease(shared_from_this(), key, std::move(connection));
        }
        if (waiter.session_closed) throw TransportError("The HTTP session is closed", NetworkFailure::other);
        co_await throw_if_cancelled();
        if (Clock::now() >= deadline) {
            throw TransportError("Timed out waiting for a free connection to " + key, NetworkFailure::timed_out);
        }
    }
}

asio::awaitable<std::unique_ptr<Connection>> Pool::_open_connection(const Target& target,
                                                                   Clock::time_point deadline) {
    auto connection = std::make_unique<Connection>(_executor, _tls);
    // Known to close() while it connects, so that closing the session cuts the connect or the
    // handshake short instead of waiting for the connect time-out.
    struct Opening {
        std::vector<Connection*>& opening;
        Connection* connection;
        ~Opening() { std::erase(opening, connection); }
    } opening{_opening, connection.get()};
    _opening.push_back(connection.get());
    try {
        co_await net::connect(connection->stream, target, deadline, &_dns);
    } catch (const net::ConnectError& e) {
        throw TransportError(e.what(), e.failure());
    }
    if (_closed) throw TransportError("The HTTP session is closed", NetworkFailure::other);
    co_return connection;
}

// Room for one more connection to the endpoint, closing the oldest idle connection to
// another endpoint when only the total limit stands in the way.
bool Pool::_has_room(const std::string& key) {
    if (_endpoints[key].open >= _settings.max_connections_per_endpoint) return false;
    if (_open < _settings.max_connections) return true;
    Endpoint* oldest = nullptr;
    for (auto& [other_key, endpoint] : _endpoints) {
        if (other_key == key || endpoint.idle.empty()) continue;
        if (oldest == nullptr || endpoint.idle.front()->idle_since < oldest->idle.front()->idle_since) {
            oldest = &endpoint;
        }
    }
    if (oldest == nullptr) return false;
    oldest->idle.front()->close();
    oldest->idle.erase(oldest->idle.begin());
    --oldest->open;
    --_open;
    return true;
}

void Pool::_give_back(const std::string& key, std::unique_ptr<Connection> connection) {
    std::erase(_busy, connection.get());
    if (_closed) {
        _discard(key, std::move(connection));
        return;
    }
    for (auto it = _waiters.begin(); it != _waiters.end(); ++it) {
        if ((*it)->key == key) {
            (*it)->connection = std::move(connection);
            _wake(it);
            return;
        }
    }
    connection->idle_since = Clock::now();
    _endpoints[key].idle.push_back(std::move(connection));
    // A request held back by the total limit may take this connection's place.
    _dispatch();
}

void Pool::_discard(const std::string& key, std::unique_ptr<Connection> connection) {
    std::erase(_busy, connection.get());
    connection->close();
    connection.reset();
    _release_slot(key);
}

void Pool::_release_slot(const std::string& key) {
    --_endpoints[key].open;
    --_open;
    if (_closed && _open == 0 && _release_waiter != nullptr) _release_waiter->wake();
    _dispatch();
}

// Hands free room to waiting requests in the order they came.
void Pool::_dispatch() {
    if (_closed) return;
    for (auto it = _waiters.begin(); it != _waiters.end();) {
        Waiter& waiter = **it;
        Endpoint& endpoint = _endpoints[waiter.key];
        if (!endpoint.idle.empty()) {
            waiter.connection = std::move(endpoint.idle.back());
            endpoint.idle.pop_back();
            it = _wake(it);
            continue;
        }
        if (_has_room(waiter.key)) {
            ++endpoint.open;
            ++_open;
            waiter.slot = true;
            it = _wake(it);
            continue;
        }
        if (_open >= _settings.max_connections) return;
        ++it;
    }
}

std::list<Pool::Waiter*>::iterator Pool::_wake(std::list<Waiter*>::iterator it) {
    Waiter& waiter = **it;
    waiter.queued = false;
    waiter.signal.wake();
    return _waiters.erase(it);
}

void Pool::close() {
    if (_closed) return;
    _closed = true;
    for (auto& [key, endpoint] : _endpoints) {
        for (auto& connection : endpoint.idle) connection->close();
        endpoint.open -= endpoint.idle.size();
        _open -= endpoint.idle.size();
        endpoint.idle.clear();
    }
    // Requests in flight and connections being opened fail on their closed sockets and give
    // their slots back themselves.
    for (Connection* connection : _busy) connection->close();
    for (Connection* connection : _opening) connection->close();
    while (!_waiters.empty()) {
        _waiters.front()->session_closed = true;
        _wake(_waiters.begin());
    }
    _dns.clear();
}

asio::awaitable<void> Pool::released(Clock::time_point deadline) {
    const auto self = shared_from_this();
    if (!_closed || _open == 0) co_return;
    // The signal lives in this frame, not in the pool: a pool may outlive its io_context, and
    // a timer of that context must not.
    WakeSignal signal(_executor);
    struct Waiting {
        WakeSignal*& slot;
        ~Waiting() { slot = nullptr; }
    } waiting{_release_waiter};
    _release_waiter = &signal;
    co_await signal.wait(deadline);
}

void PoolRegistry::shutdown() {
    std::lock_guard lock(shared->mutex);
    shared->context_gone = true;
    for (Pool* pool : shared->pools) pool->release_for_shutdown();
    shared->pools.clear();
}

}  // namespace

std::shared_ptr<Session> Session::create(boost::asio::any_io_executor executor, PoolSettings settings) {
    return std::make_shared<Pool>(std::move(executor), settings);
}

}  // namespace veltrane::http
