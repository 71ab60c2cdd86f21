// An agent record of the network's list as the console turns it into a card: the record's
// config text read under the nesting limit, its members copied, the creator looked up in a
// small cell list.

#include "app/bridge/agent_card.hpp"
#include "fuzz/fuzz_support.hpp"

#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    veltrane::fuzzing::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrane;
    static const Json cells = Json::parse(R"([{"cell_id": "maker", "dns": 1, "legal": 0}, {"cell_id": 5, "dns": true}])");
    Json record;
    try {
        record = parse_json(fuzzing::text_of(data, size));
    } catch (const JsonInputError&) {
        return 0;
    }
    // The record as it comes, and as the config text of a record of its own.
    Json agents = Json::array({record});
    if (record.is_object()) agents.push_back(Json{{"agent_id", "wrapped"}, {"creator", "maker"}, {"config", std::string(fuzzing::text_of(data, size))}});
    const Json cards = brisklore::agent_cards(agents, cells);
    if (cards.size() > agents.size()) __builtin_trap();
    try {
        (void)to_json_text(cards);
    } catch (const std::invalid_argument&) {
        // Text members that are not valid UTF-8 cannot be written back.
    }
    return 0;
}
