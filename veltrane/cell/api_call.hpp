#pragma once
// One exchange of the operations that print the network's reply and turn every failure into a
// result (the status queries, onboarding and administration): send the body, print the reply
// as it arrives, read it; a failure is printed and gives the operation's failed result.

#include "veltrane/console_print.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/transport/network_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace veltrane {

inline std::string api_url(std::string_view network, std::string_view endpoint) {
    return "https://" + std::string(network) + "/api/" + std::string(endpoint);
}

// A member of a reply, false when absent. A reply that is not an object cannot be read.
inline Json reply_member(const Json& reply, const char* name) {
    if (!reply.is_object()) throw std::runtime_error("reply is not a JSON object: " + to_json_text(reply));
    const auto it = reply.find(name);
    return it == reply.end() ? Json(false) : *it;
}

// network_error_text prefixes the text of a NetworkError; any other failure while sending or
// reading prints "Unexpected error during API call: <error>". Either gives `failed`.
// Cancellation of the caller is not a failure of the exchange and comes out unchanged.
template <class T, class Read>
boost::asio::awaitable<T> call_api(NetworkClient& client, http::Method method, std::string url, Json body,
                                   std::string network_error_text, T failed, Read read) {
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    std::string printed;
    try {
        // Two statements, not a conditional expression: g++ 12 miscompiles co_await inside ?:.
        Json reply;
        if (method == http::Method::post) {
            reply = co_await client.post_request(std::move(url), std::move(body));
        } else {
            reply = co_await client.delete_request(std::move(url), std::move(body));
        }
        print_line(to_json_text(reply));
        co_return read(reply);
    } catch (const NetworkError& e) {
        printed = network_error_text + e.what();
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted &&
            cancellation.cancelled() != boost::asio::cancellation_type::none) {
            throw;
        }
        printed = std::string("Unexpected error during API call: ") + e.what();
    } catch (const std::exception& e) {
        printed = std::string("Unexpected error during API call: ") + e.what();
    }
    print_line(printed);
    co_return failed;
}

}  // namespace veltrane
