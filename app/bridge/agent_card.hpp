#pragma once
// The console's view of the network's agent list: one flat card per agent record.

#include "veltrane/json_text.hpp"

namespace brisklore {

using veltrane::Json;

// The AgentCard of every record in the agent list ({agent_id, name, logo, version, creator,
// author, terms, privacy_policy, dns, legal}, in this order), in list order, with dns and
// legal from the creator's entry in the cell list. A record's config is a JSON text from
// outside, read by the library's limited reader; a record that cannot be read or flattened is
// left out. Lists that are not arrays count as empty.
Json agent_cards(const Json& agents, const Json& cells);

}  // namespace brisklore
