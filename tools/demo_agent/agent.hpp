#pragma once
// The demo agent's answers: what a transaction of each type gets back, and the small note
// store per sender. Kept apart from the network side so that it reads as the example it is.

#include "veltrane/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltrane::demo_agent {

// The agent's index page: forms for each transaction, whose script asks the application to
// send them through its agent channel (the page runs in a frame sandboxed to scripts, with no
// network of its own); the transactions themselves are listed for the console too.
std::string index_page(const std::string& agent_name, const std::string& cell_id);

// Notes per sender, kept in a JSON file (owner-only, replaced whole on each change).
class NoteStore {
public:
    explicit NoteStore(std::filesystem::path file);
    // The answer to a note_* transaction from `sender`.
    Json handle(const std::string& sender, const std::string& type, const Json& data);

private:
    void _save() const;
    std::filesystem::path _file;
    Json _notes = Json::object();  // sender -> {key: value}
};

// The answer to one transaction's opened data from a sender whose key checked out.
Json answer(const Json& data, const std::string& sender, const std::string& agent_name, const std::string& cell_id,
            NoteStore& notes, std::int64_t now);

}  // namespace veltrane::demo_agent
