#pragma once
// One exchange of the operations that print the network's reply and turn every failure into a
// result (the status queries, onboarding and administration): send the body, print the reply
// as it arrives, read it; a failure is printed and gives the operation's failed result, or, from
// exchange_api, is thrown.

#include "veltrane/console_print.hpp"
#include "veltrane/errors.hpp"
#include "veltrane/failure_result.hpp"
#include "veltrane/json_text.hpp"
#include "veltrane/transport/network_client.hpp"

#include <boost/asio/awaitable.hpp>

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

// One exchange: the body sent, the reply printed as it arrives and read. Every failure,
// the reading's included, goes to the caller.
template <class Read>
auto exchange_api(NetworkClient& client, http::Method method, std::string url, Json body, Read read)
    -> boost::asio::awaitable<decltype(read(std::declval<const Json&>()))> {
    // Two statements, not a conditional expression: g++ 12 miscompiles co_await inside ?:.
    Json reply;
    if (method == http::Method::post) {
        reply = co_await client.post_request(std::move(url), std::move(body));
    } else {
        reply = co_await client.delete_request(std::move(url), std::move(body));
    }
    print_line(to_json_text(reply));
    co_return read(reply);
}

// Awaits work(), an exchange_api, with every failure printed: network_error_text prefixes the
// text of a NetworkError; any other failure prints "Unexpected error during API call: <error>".
// Either gives `failed`. Cancellation of the caller is not a failure of the exchange and
// comes out unchanged.
template <class Work, class T>
boost::asio::awaitable<T> printing_failures(Work work, std::string network_error_text, T failed) {
    co_return co_await failure_as_result<NetworkError>(
        std::move(work), [&network_error_text](const NetworkError& e) { print_line(network_error_text + e.what()); },
        [](const std::exception& e) { print_line(std::string("Unexpected error during API call: ") + e.what()); },
        std::move(failed));
}

// The exchange, its failures printed as printing_failures does.
template <class T, class Read>
boost::asio::awaitable<T> call_api(NetworkClient& client, http::Method method, std::string url, Json body,
                                   std::string network_error_text, T failed, Read read) {
    co_return co_await printing_failures(
        [&] { return exchange_api(client, method, std::move(url), std::move(body), std::move(read)); },
        std::move(network_error_text), std::move(failed));
}

}  // namespace veltrane
