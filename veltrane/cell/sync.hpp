#pragma once
// Live sync: the endless sequence of the operations that the network pushes to a cell over
// one WebSocket, each handed to the consumer opened, one per pull.
//
//     SyncSequence operations = cell.sync();
//     for (;;) {
//         Json operation = co_await operations.next();
//         ...
//     }

#include "veltrane/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace veltrane {

class BaseClient;

class SyncSequence {
public:
    // Starts nothing. The client must outlive the sequence.
    explicit SyncSequence(BaseClient& client);
    SyncSequence(SyncSequence&&) noexcept;
    SyncSequence& operator=(SyncSequence&&) noexcept;
    // Drops an open connection without a closing handshake. Cancel a pending pull first.
    ~SyncSequence();

    // The next operation, opened. The first pull checks the client and throws
    // std::invalid_argument when it cannot sync; after that no failure comes out: lost
    // connections are opened again after a back-off. Cancelling the caller closes the
    // connection and ends the sequence, and the cancellation comes out unchanged. One pull
    // at a time; pulling an ended sequence throws std::logic_error.
    boost::asio::awaitable<Json> next();

    // Ends the sequence and closes the open connection, if any (closing handshake at most
    // 10 s). Not while a pull is pending: cancel it instead.
    boost::asio::awaitable<void> close();

    struct State;

private:
    std::shared_ptr<State> _state;
};

}  // namespace veltrane
