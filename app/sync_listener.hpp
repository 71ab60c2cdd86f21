#pragma once
// The live listener: a consumer on the background loop that pulls the operations the network
// pushes to the shared cell and hands each one to the page (onConsoleSyncReceived, and
// onCellMessageReceived for a cell message).

#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace brisklore {

// Sets the listener flag and hands a new consumer to the loop from a short-lived thread.
// With an empty shared slot it only logs a warning.
void start_sync_listener();
// Clears the flag; the consumer notices it at its next operation or pull.
void stop_sync_listener();

// The short-lived thread's body: hands a consumer to the running loop, if there is one.
void run_sync_in_loop();
// The consumer, on the loop.
boost::asio::awaitable<void> sync_loop();

// The page-callback scripts of one operation, in the order they are pushed: the console push,
// then (for an operation carrying a cell message) the cell-message push. Throws what building
// them throws.
std::string console_sync_script(const veltrane::Json& operation);
std::string cell_message_script(const veltrane::Json& cell_message);

}  // namespace brisklore
