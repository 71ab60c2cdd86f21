#pragma once
// The hook between the test server's HTTPS side and its WebSocket side (wss_endpoints.cpp).

#include "tests/support/wss_endpoints.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace veltrane::testing {

// Whether an upgrade request for the path is the WebSocket side's.
bool has_websocket_script(const WssEndpoints& endpoints, const std::string& path);

// Serves one connection whose upgrade request has been read, until the server is done with
// it. The stream must outlive the call.
boost::asio::awaitable<void> serve_websocket(WssEndpoints& endpoints,
                                             boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                                             boost::beast::http::request<boost::beast::http::string_body> request);

}  // namespace veltrane::testing
