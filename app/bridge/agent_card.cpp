#include "app/bridge/agent_card.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace brisklore {
namespace {

// The member when the object has the key, null included; otherwise the fallback.
Json member_or(const Json& object, const char* key, Json fallback) {
    const auto it = object.find(key);
    return it == object.end() ? std::move(fallback) : *it;
}

// An AgentCard: members in their fixed order, defaults only for absent keys. Throws when the
// record cannot be flattened.
Json agent_card(const Json& record, const std::map<Json, Json>& cells_by_id) {
    if (!record.is_object()) throw std::invalid_argument("agent record is not an object");
    const Json config_text = member_or(record, "config", "{}");
    if (!config_text.is_string()) throw std::invalid_argument("config is not a text");
    const Json config = veltrane::parse_json(config_text.get_ref<const std::string&>());
    if (!config.is_object()) throw std::invalid_argument("config is not an object");
    const Json meta = member_or(config, "agent_meta", Json::object());
    const Json legals = member_or(config, "legals", Json::object());
    if (!meta.is_object() || !legals.is_object()) throw std::invalid_argument("agent_meta or legals is not an object");
    const Json creator = member_or(record, "creator", "");
    if (creator.is_structured()) throw std::invalid_argument("creator is not a value");

    Json card = Json::object();
    card["agent_id"] = member_or(meta, "agent_id", member_or(record, "agent_id", ""));
    card["name"] = member_or(meta, "name", "Unnamed");
    card["logo"] = member_or(meta, "logo", "");
    card["version"] = member_or(meta, "version", "");
    card["creator"] = creator;
    card["author"] = member_or(record, "author", "");
    card["terms"] = member_or(legals, "terms", "");
    card["privacy_policy"] = member_or(legals, "privacy_policy", "");
    const auto entry = cells_by_id.find(creator);
    const Json no_entry = Json::object();
    const Json& creator_cell = entry == cells_by_id.end() ? no_entry : entry->second;
    card["dns"] = member_or(creator_cell, "dns", 0);
    card["legal"] = member_or(creator_cell, "legal", 0);
    return card;
}

}  // namespace

Json agent_cards(const Json& agents, const Json& cells) {
    // Keyed by cell_id over the entries that have one; a later duplicate wins.
    std::map<Json, Json> cells_by_id;
    if (cells.is_array()) {
        for (const Json& entry : cells) {
            if (entry.is_object() && entry.contains("cell_id")) cells_by_id[entry["cell_id"]] = entry;
        }
    }
    Json cards = Json::array();
    if (!agents.is_array()) return cards;
    for (const Json& record : agents) {
        try {
            cards.push_back(agent_card(record, cells_by_id));
        } catch (const std::exception&) {
            // A record that cannot be flattened is left out, silently.
        }
    }
    return cards;
}

}  // namespace brisklore
