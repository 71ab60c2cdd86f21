/*
 * Derives what pages show about a cell from its .env map and from the network's JSON records: the
 * identity fields, the DNS challenge value and a normalised list of cell summaries. A missing env
 * key becomes empty text. A malformed record in a list throws std::runtime_error, while a record
 * unfit for the challenge gives null.
 */
#include "app/bridge/page_variables.hpp"

#include <stdexcept>

namespace brisklore {
namespace {

std::string env_value(const veltrane::Cell& cell, const std::string& key) {
    const auto found = cell.env.find(key);
    // An absent key and a key present with an empty value both give "".
    return found == cell.env.end() ? std::string() : found->second;
}

}  // namespace

std::string display_operator(const std::string& cell_type, const std::string& stored_operator) {
    // The match is exact, so a type of "Community" keeps the stored operator.
    return cell_type == "community" ? std::string("community") : stored_operator;
}

CellIdentity cell_identity(const veltrane::Cell& cell) {
    CellIdentity identity;
    identity.host = env_value(cell, "HOST");
    identity.cell_type = env_value(cell, "TYPE");
    identity.operator_ = display_operator(identity.cell_type, env_value(cell, "OPERATOR"));
    identity.mnemonic = env_value(cell, "MNEMONIC");
    return identity;
}

Json dns_challenge(const Json& cell_info) {
    // A record that is not an object holding public_key gives null instead of throwing.
    if (!cell_info.is_object() || !cell_info.contains("public_key")) return nullptr;
    const Json& pem = cell_info["public_key"];
    if (!pem.is_string() || pem.get_ref<const std::string&>().empty()) return nullptr;
    std::string value = veltrane::BaseClient::create_dns_challenge_value(pem.get_ref<const std::string&>());
    // An empty challenge value also gives null, so the page never shows an empty TXT value.
    if (value.empty()) return nullptr;
    return value;
}

Json cell_summaries(const Json& cells, bool require_operator) {
    Json summaries = Json::array();
    // Null counts as no cells, but any other value that is not an array throws.
    if (cells.is_null()) return summaries;
    if (!cells.is_array()) throw std::runtime_error("cell list is not a list");
    for (const Json& record : cells) {
        if (!record.is_object()) throw std::runtime_error("cell record is not an object");
        if (!record.contains("cell_id")) throw std::runtime_error("cell record has no cell_id");
        Json summary = Json::object();
        summary["cell_id"] = record["cell_id"];
        if (record.contains("operator")) {
            summary["operator"] = record["operator"];
        } else if (require_operator) {
            throw std::runtime_error("cell record has no operator");
        } else {
            summary["operator"] = "";
        }
        // A missing dns or legal becomes the integer 0, not null; values that are present are
        // copied whatever their type.
        summary["dns"] = record.contains("dns") ? record["dns"] : Json(0);
        summary["legal"] = record.contains("legal") ? record["legal"] : Json(0);
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

}  // namespace brisklore
