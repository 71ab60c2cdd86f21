#pragma once
// Bridge calls in tests: one call through a dispatcher, waited for; and a bridge of plain
// functions answered on the window's thread, for pages driven by stand-in operations.

#include "app/bridge/dispatcher.hpp"
#include "app/webview/window.hpp"
#include "veltrane/json_text.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisklore::testing {

// Runs one call through `dispatcher` as a page would make it and gives its answer envelope.
// Never on the loop thread.
inline veltrane::Json call_bridge(BridgeDispatcher& dispatcher, std::string name,
                                  veltrane::Json args = veltrane::Json::array(),
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    dispatcher.dispatch(BridgeRequest{std::move(name), std::move(args),
                                      BridgeReply([answer](std::string text) { answer->set_value(std::move(text)); })});
    if (answered.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call was not answered");
    return veltrane::parse_json(answered.get());
}

// The value of an answer that must have succeeded; throws with the failure's text otherwise.
inline veltrane::Json answer_value(const veltrane::Json& answer) {
    if (answer.value("ok", false) != true) throw std::runtime_error("the call failed: " + veltrane::to_json_text(answer));
    return answer.contains("value") ? answer.at("value") : veltrane::Json();
}

// Stand-in operations that answer at once, on the window's thread: a returned value is the
// answer's value, a thrown error its failure (OperationFailed with its kind and value).
using PlainOperation = StandInOperation;
using PlainOperations = StandInOperations;

inline void use_plain_operations(WindowOptions& options, PlainOperations operations) {
    options.operation_names.clear();
    for (const auto& entry : operations) options.operation_names.push_back(entry.first);
    options.on_call = [operations = std::move(operations)](BridgeRequest request) {
        const auto found = operations.find(request.name);
        if (found == operations.end()) {
            request.reply(failure_answer(answer_kind::refused, "unknown operation: " + request.name));
            return;
        }
        answer_at_once(found->second, request);
    };
}

// The window's options with `dispatcher`'s operations and `extra` stand-ins beside them (a
// test page's `report`); a stand-in answers at once on the window's thread.
inline void use_dispatcher(WindowOptions& options, BridgeDispatcher& dispatcher, PlainOperations extra = {}) {
    dispatcher.serve(options, std::move(extra));
}

}  // namespace brisklore::testing
