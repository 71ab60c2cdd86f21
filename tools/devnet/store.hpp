#pragma once
// The devnet's state in one SQLite database in WAL mode: cells, agents, pending e-mail codes
// and the operations queued for cells that are not connected. Every change is committed
// before the caller answers, so a restart loses nothing that was confirmed.
//
// Values reach SQL only as bound parameters.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace veltrane::devnet {

struct CellRow {
    std::string host;
    std::string public_key;
    std::string cell_type;
    std::string op;  // the operator's name
    std::string parent;  // the parent's host for sub cells, else empty
    int dns = 0;
    int legal = 0;
};

struct AgentRow {
    std::string agent_id;
    std::string creator;
    std::string author;
    std::string config;  // JSON text
};

struct EmailCode {
    std::string business_email;
    std::string business_name;
    std::string code;
    std::int64_t expires = 0;
    int attempts = 0;
};

struct QueuedOperation {
    std::int64_t id = 0;
    std::string operation;  // JSON text
};

class Store {
public:
    // Opens or creates the database file. Throws std::runtime_error.
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<CellRow> cell(const std::string& host);
    std::optional<CellRow> cell_by_key(const std::string& public_key);
    std::vector<CellRow> cells();
    // False when the host or the key is already registered.
    bool add_cell(const CellRow& cell);
    // Removes the cell, its sub cells, their agents and queued operations.
    void delete_cell(const std::string& host);
    void set_dns(const std::string& host, int value);
    void set_legal(const std::string& host, int value);

    std::vector<AgentRow> agents();
    void put_agent(const AgentRow& agent);
    std::optional<AgentRow> agent(const std::string& agent_id);

    void put_email_code(const EmailCode& code);
    std::optional<EmailCode> email_code(const std::string& business_email);
    void count_email_attempt(const std::string& business_email);
    void delete_email_code(const std::string& business_email);
    std::size_t email_code_count();
    void delete_expired_email_codes(std::int64_t now);

    // Appends to the cell's queue; false when it already holds `limit` operations.
    bool queue_operation(const std::string& host, const std::string& operation, std::size_t limit);
    std::vector<QueuedOperation> queued_operations(const std::string& host);
    void delete_queued_operation(std::int64_t id);
    std::size_t queued_count(const std::string& host);

private:
    struct Statement;
    void _exec(const char* sql);
    sqlite3* _db = nullptr;
};

}  // namespace veltrane::devnet
