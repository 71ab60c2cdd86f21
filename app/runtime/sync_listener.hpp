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

// Sets the context's listener flag and hands a consumer to its loop, unless one runs there
// already. With an empty shared slot it only logs a warning.
void start_sync_listener(AppContext& context);
// Clears the flag; the consumer notices it at its next operation or pull.
void stop_sync_listener(AppContext& context);
inline bool sync_listener_running(const AppContext& context) { return context.listener_running(); }

// The one way the application changes the context's shared cell while it runs (the context's
// stop empties it at the end). Puts `cell` (or nothing) in the slot at once; then, on the
// loop, ends the consumer of the cell it replaces (its sequence is closed), forgets the pushes
// kept for that cell, starts a consumer for `cell` at once when the listener is on, and closes
// the replaced cell.
// Off the loop it waits for that and throws what the hand-over or the close throws, once the
// slot has changed. On the context's loop thread it cannot wait: it does as
// swap_shared_cell_soon (an operation that can wait co_awaits swap_shared_cell_on_loop).
void swap_shared_cell(AppContext& context, std::shared_ptr<veltrane::Cell> cell);
// The same without waiting, from any thread (one holding a lock that an operation on the
// loop may want): the follow-up is handed to the loop, started if need be, and a failure of
// it is logged.
void swap_shared_cell_soon(AppContext& context, std::shared_ptr<veltrane::Cell> cell);
// The same, awaited on the context's loop; throws what the close throws.
boost::asio::awaitable<void> swap_shared_cell_on_loop(AppContext& context, std::shared_ptr<veltrane::Cell> cell);

// Hands a consumer to the context's running loop, if there is one and no consumer runs there.
void run_sync_in_loop(AppContext& context);

// The consumer, on the context's loop.
boost::asio::awaitable<void> sync_loop(AppContext& context, std::shared_ptr<SyncConsumer> consumer);

// What the page receives of a cell message: the texts unchanged and the id as it is, with the
// sender the network authenticated when it named one. Throws when from, to or message is not
// a text, or a text is not valid UTF-8.
KeptCellMessage kept_cell_message(const veltrane::Json& cell_message, std::optional<std::string> sender = std::nullopt);

}  // namespace brisklore
