#include "tools/devnet/store.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace veltrane::devnet {

// A prepared statement with parameters bound by position, reset when it goes.
struct Store::Statement {
    // A length of -1 makes SQLite read the SQL up to its terminating NUL.
    Statement(sqlite3* db, const char* sql) : db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail("prepare");
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // The message is the connection's most recent error.
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("database ") + what + ": " + sqlite3_errmsg(db));
    }
    // `index` is advanced before binding because SQLite numbers parameters from 1, so chained bind
    // calls fill the placeholders left to right. SQLITE_TRANSIENT makes SQLite copy the text, so
    // temporary strings may be passed.
    Statement& bind(const std::string& text) {
        if (sqlite3_bind_text(stmt, ++index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
            fail("bind");
        }
        return *this;
    }
    Statement& bind(std::int64_t value) {
        if (sqlite3_bind_int64(stmt, ++index, value) != SQLITE_OK) fail("bind");
        return *this;
    }
    // True while a row is there.
    bool step() {
        // Any result other than a row or done throws, so callers that ignore the return of an
        // UPDATE or DELETE still see failures.
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail("step");
    }
    // False on a constraint violation (a duplicate key).
    bool run_unique() {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return true;
        // Masking with 0xff reduces an extended code such as a unique or primary key violation to
        // the primary code SQLITE_CONSTRAINT.
        if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
        fail("step");
    }
    std::string text(int column) const {
        // A NULL column gives an empty string. The length comes from the byte count, read after
        // the text as SQLite requires, so embedded NUL bytes are kept.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt, column); }

    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
    // The count of parameters bound so far.
    int index = 0;
};

namespace {

// The order here must match the column indices read by read_cell, 0 to 6.
const char* const cell_columns = "host, public_key, cell_type, operator, parent, dns, legal";

// Takes `auto` because Statement is a private nested type; the dns and legal integers are narrowed
// to int.
CellRow read_cell(const auto& s) {
    return CellRow{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), static_cast<int>(s.integer(5)),
                   static_cast<int>(s.integer(6))};
}

}  // namespace

Store::Store(const std::filesystem::path& file) {
    // FULLMUTEX opens the connection in serialized mode, so one handle may be used from several
    // threads.
    if (sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite may return a handle even when the open fails, so its message is taken and the
        // handle closed. A null handle means allocation failed.
        const std::string text = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        throw std::runtime_error("cannot open database " + file.string() + ": " + text);
    }
    // A locked database is retried for up to 2000 ms before a statement reports busy.
    sqlite3_busy_timeout(_db, 2000);
    _exec("PRAGMA journal_mode=WAL");
    // A transaction that was answered is on disk.
    _exec("PRAGMA synchronous=FULL");
    _exec("PRAGMA foreign_keys=ON");
    // Each statement is IF NOT EXISTS, so reopening an existing file keeps its data. The (host,
    // id) index serves the per-host ordered read and count of queued operations.
    _exec(
        "CREATE TABLE IF NOT EXISTS cells ("
        " host TEXT PRIMARY KEY, public_key TEXT NOT NULL UNIQUE, cell_type TEXT NOT NULL,"
        " operator TEXT NOT NULL, parent TEXT NOT NULL DEFAULT '', dns INTEGER NOT NULL DEFAULT 0,"
        " legal INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
        "CREATE TABLE IF NOT EXISTS agents ("
        " agent_id TEXT PRIMARY KEY, creator TEXT NOT NULL, author TEXT NOT NULL, config TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS email_codes ("
        " business_email TEXT PRIMARY KEY, business_name TEXT NOT NULL, code TEXT NOT NULL,"
        " expires INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS queued_operations ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT, host TEXT NOT NULL, operation TEXT NOT NULL);"
        "CREATE INDEX IF NOT EXISTS queued_by_host ON queued_operations(host, id);");
}

Store::~Store() { sqlite3_close(_db); }

void Store::_exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error("database: " + text);
    }
}

std::optional<CellRow> Store::cell(const std::string& host) {
    Statement s(_db, (std::string("SELECT ") + cell_columns + " FROM cells WHERE host = ?").c_str());
    s.bind(host);
    if (!s.step()) return std::nullopt;
    return read_cell(s);
}

std::optional<CellRow> Store::cell_by_key(const std::string& public_key) {
    Statement s(_db, (std::string("SELECT ") + cell_columns + " FROM cells WHERE public_key = ?").c_str());
    s.bind(public_key);
    if (!s.step()) return std::nullopt;
    return read_cell(s);
}

std::vector<CellRow> Store::cells() {
    // Rows come back in rowid order.
    Statement s(_db, (std::string("SELECT ") + cell_columns + " FROM cells ORDER BY rowid").c_str());
    std::vector<CellRow> out;
    while (s.step()) out.push_back(read_cell(s));
    return out;
}

// A taken host (the primary key) or public key (UNIQUE) makes run_unique return false instead of
// throwing.
bool Store::add_cell(const CellRow& cell) {
    Statement s(_db,
                "INSERT INTO cells (host, public_key, cell_type, operator, parent, dns, legal) VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.bind(cell.host).bind(cell.public_key).bind(cell.cell_type).bind(cell.op).bind(cell.parent);
    s.bind(std::int64_t{cell.dns}).bind(std::int64_t{cell.legal});
    return s.run_unique();
}

void Store::delete_cell(const std::string& host) {
    // IMMEDIATE takes the write lock at the start, so the four deletes succeed or fail together.
    _exec("BEGIN IMMEDIATE");
    try {
        // The order matters: the first two deletes find sub cells through `parent` before their
        // rows go. For a host "a" with a sub cell "b", the queued operations and agents of both
        // are removed, then "b", then "a". ?1 binds the host once for every use.
        for (const char* sql : {
                 "DELETE FROM queued_operations WHERE host = ?1 OR host IN (SELECT host FROM cells WHERE parent = ?1)",
                 "DELETE FROM agents WHERE creator = ?1 OR creator IN (SELECT host FROM cells WHERE parent = ?1)",
                 "DELETE FROM cells WHERE parent = ?1",
                 "DELETE FROM cells WHERE host = ?1",
             }) {
            Statement s(_db, sql);
            s.bind(host);
            s.step();
        }
        _exec("COMMIT");
    } catch (...) {
        _exec("ROLLBACK");
        throw;
    }
}

// An unknown host updates no row and raises no error; the same holds for set_legal.
void Store::set_dns(const std::string& host, int value) {
    Statement s(_db, "UPDATE cells SET dns = ? WHERE host = ?");
    s.bind(std::int64_t{value}).bind(host);
    s.step();
}

void Store::set_legal(const std::string& host, int value) {
    Statement s(_db, "UPDATE cells SET legal = ? WHERE host = ?");
    s.bind(std::int64_t{value}).bind(host);
    s.step();
}

std::vector<AgentRow> Store::agents() {
    Statement s(_db, "SELECT agent_id, creator, author, config FROM agents ORDER BY agent_id");
    std::vector<AgentRow> out;
    while (s.step()) out.push_back(AgentRow{s.text(0), s.text(1), s.text(2), s.text(3)});
    return out;
}

std::optional<AgentRow> Store::agent(const std::string& agent_id) {
    Statement s(_db, "SELECT agent_id, creator, author, config FROM agents WHERE agent_id = ?");
    s.bind(agent_id);
    if (!s.step()) return std::nullopt;
    return AgentRow{s.text(0), s.text(1), s.text(2), s.text(3)};
}

void Store::put_agent(const AgentRow& agent) {
    // A row with the same agent_id is overwritten.
    Statement s(_db, "INSERT OR REPLACE INTO agents (agent_id, creator, author, config) VALUES (?, ?, ?, ?)");
    s.bind(agent.agent_id).bind(agent.creator).bind(agent.author).bind(agent.config);
    s.step();
}

void Store::put_email_code(const EmailCode& code) {
    // Replacing a code also resets its attempt count to 0.
    Statement s(_db,
                "INSERT OR REPLACE INTO email_codes (business_email, business_name, code, expires, attempts)"
                " VALUES (?, ?, ?, ?, 0)");
    s.bind(code.business_email).bind(code.business_name).bind(code.code).bind(code.expires);
    s.step();
}

std::optional<EmailCode> Store::email_code(const std::string& business_email) {
    Statement s(_db, "SELECT business_email, business_name, code, expires, attempts FROM email_codes WHERE business_email = ?");
    s.bind(business_email);
    if (!s.step()) return std::nullopt;
    return EmailCode{s.text(0), s.text(1), s.text(2), s.integer(3), static_cast<int>(s.integer(4))};
}

void Store::count_email_attempt(const std::string& business_email) {
    Statement s(_db, "UPDATE email_codes SET attempts = attempts + 1 WHERE business_email = ?");
    s.bind(business_email);
    s.step();
}

void Store::delete_email_code(const std::string& business_email) {
    Statement s(_db, "DELETE FROM email_codes WHERE business_email = ?");
    s.bind(business_email);
    s.step();
}

std::size_t Store::email_code_count() {
    // COUNT(*) always yields one row, so step() is not checked.
    Statement s(_db, "SELECT COUNT(*) FROM email_codes");
    s.step();
    return static_cast<std::size_t>(s.integer(0));
}

void Store::delete_expired_email_codes(std::int64_t now) {
    // A code whose `expires` equals `now` counts as expired.
    Statement s(_db, "DELETE FROM email_codes WHERE expires <= ?");
    s.bind(now);
    s.step();
}

bool Store::queue_operation(const std::string& host, const std::string& operation, std::size_t limit) {
    // The count and the insert are separate statements: with a limit of 10 and 10 queued, this
    // returns false without inserting.
    if (queued_count(host) >= limit) return false;
    Statement s(_db, "INSERT INTO queued_operations (host, operation) VALUES (?, ?)");
    s.bind(host).bind(operation);
    s.step();
    return true;
}

std::vector<QueuedOperation> Store::queued_operations(const std::string& host) {
    // AUTOINCREMENT ids only grow, so ordering by id gives the order in which operations were
    // queued.
    Statement s(_db, "SELECT id, operation FROM queued_operations WHERE host = ? ORDER BY id");
    s.bind(host);
    std::vector<QueuedOperation> out;
    while (s.step()) out.push_back(QueuedOperation{s.integer(0), s.text(1)});
    return out;
}

void Store::delete_queued_operation(std::int64_t id) {
    Statement s(_db, "DELETE FROM queued_operations WHERE id = ?");
    s.bind(id);
    s.step();
}

std::size_t Store::queued_count(const std::string& host) {
    Statement s(_db, "SELECT COUNT(*) FROM queued_operations WHERE host = ?");
    s.bind(host);
    s.step();
    return static_cast<std::size_t>(s.integer(0));
}

}  // namespace veltrane::devnet
