#pragma once
// The values that pages are rendered with, computed from the shared cell and the network's
// lists by the same rules wherever a page is shown.

#include "veltrane/cell/cell.hpp"
#include "veltrane/json_text.hpp"

#include <memory>
#include <string>

namespace brisklore {

using veltrane::Json;

struct CellIdentity {
    std::string host;       // HOST of .env, "" when missing
    std::string cell_type;  // TYPE
    std::string operator_;  // OPERATOR, or "community" for a community cell
    std::string mnemonic;   // MNEMONIC exactly as stored, quotes included
};

// Host, type, operator (with the display rule) and mnemonic from the cell's .env.
CellIdentity cell_identity(const veltrane::Cell& cell);

// The operator shown for a cell: "community" when the type is exactly "community", else the
// stored operator.
std::string display_operator(const std::string& cell_type, const std::string& stored_operator);

struct BusinessStatus {
    Json dns = nullptr;    // "True", "False", "failed" or null
    Json legal = nullptr;
};

// The TXT value that proves a business cell's domain: the DNS challenge value of the public key
// in the network's record of the cell, or null when the record holds no key.
Json dns_challenge(const Json& cell_info);

// The CellSummary list ({cell_id, operator, dns, legal}, in this order) of a cell list.
// A record without cell_id makes the build throw; without operator it throws when
// `require_operator`, else takes "". dns and legal are 0 when missing. A list that is null or
// empty gives [].
Json cell_summaries(const Json& cells, bool require_operator);

}  // namespace brisklore
