#pragma once
// The live listener: one consumer on the background loop that pulls the operations the network
// pushes to the shared cell, logs each one and keeps it for the transaction page (see
// kept_pushes.hpp), which is nudged (onSyncAvailable) to ask for what it has not seen.

#include "app/runtime/app_context.hpp"
#include "app/runtime/kept_pushes.hpp"
#include "veltrane/cell/cell.hpp"
#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisklore {

// Sets the listener flag and hands a consumer to the loop, unless one runs there already.
// With an empty shared slot it only logs a warning.
void start_sync_listener();
// Clears the flag; the consumer notices it at its next operation or pull.
void stop_sync_listener();
inline bool sync_listener_running() { return app_context().listener_running(); }

// The one way the application changes the shared cell while it runs (the context's stop
// empties it at the end). Puts `cell` (or nothing) in the slot
// at once; then, on the loop, ends the consumer of the cell it replaces (its sequence is
// closed), forgets the pushes kept for that cell, starts a consumer for `cell` at once when the
// listener is on, and closes the replaced cell. Any thread but the loop's; throws what the
// hand-over or the close throws, once the slot has changed.
void swap_shared_cell(std::shared_ptr<veltrane::Cell> cell);

// Hands a consumer to the running loop, if there is one and no consumer runs there.
void run_sync_in_loop();

// The consumer, on the loop.
boost::asio::awaitable<void> sync_loop(std::shared_ptr<SyncConsumer> consumer);

// What the page receives of a cell message: the texts unchanged and the id as it is, with the
// sender the network authenticated when it named one. Throws when from, to or message is not
// a text, or a text is not valid UTF-8.
KeptCellMessage kept_cell_message(const veltrane::Json& cell_message, std::optional<std::string> sender = std::nullopt);

}  // namespace brisklore
