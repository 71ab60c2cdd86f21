#pragma once
// Scoped use of a Cell: the body gets the cell itself, and the cell's HTTP session is always
// closed when the body ends, also when it fails; the body's error then goes on unchanged.
//
//     co_await with_cell(cell, [&](Cell& c) -> asio::awaitable<Json> { co_return co_await c.list_cells(); });
//
// Inside a coroutine, a body that captures by value anything with a destructor must be a
// named variable: g++ 12 destroys a lambda temporary with such captures twice when it is
// part of a co_await expression.

#include "veltrane/cancellation.hpp"
#include "veltrane/cell/cell.hpp"

namespace veltrane {

template <class Body>
auto with_cell(Cell& cell, Body body) -> decltype(body(cell)) {
    co_return co_await run_then_close(body(cell), [&cell] { return cell.close(); });
}

}  // namespace veltrane
