/*
 * Maps exceptions to the envelope's failure kind and text. BridgeReply delivers one answer per
 * call: the first answer takes the sender under a mutex, and later answers do nothing. If the last
 * holder of the shared State goes without answering, the State sends an internal failure instead.
 */
#include "app/webview/bridge_answer.hpp"

#include "app/webview/window.hpp"
#include "veltrane/errors.hpp"

#include <openssl/crypto.h>

#include <mutex>
#include <utility>

namespace brisklore {

std::string_view failure_kind_of(const std::exception& failure, std::string_view otherwise) {
    // OperationFailed is tested first, so its own kind wins over any other type it might also be.
    if (const auto* failed = dynamic_cast<const OperationFailed*>(&failure)) return failed->kind();
    if (dynamic_cast<const WindowClosed*>(&failure)) return answer_kind::closed;
    if (dynamic_cast<const std::invalid_argument*>(&failure) || dynamic_cast<const veltrane::JsonInputError*>(&failure)) {
        return answer_kind::invalid;
    }
    if (const auto* network = dynamic_cast<const veltrane::NetworkError*>(&failure)) {
        switch (network->failure()) {
            case veltrane::NetworkFailure::reply_too_large: return answer_kind::too_large;
            case veltrane::NetworkFailure::timed_out: return answer_kind::timeout;
            default: return answer_kind::network;
        }
    }
    if (dynamic_cast<const veltrane::CellNotFoundError*>(&failure) ||
        dynamic_cast<const veltrane::EncryptionError*>(&failure)) {
        return answer_kind::failed;
    }
    // Some of the library's operations hand on a network failure by its text only.
    const std::string_view text = failure.what();
    if (text.find("body limit exceeded") != std::string_view::npos) return answer_kind::too_large;
    for (const std::string_view late : {"timed out", "Timed out", "No reply data"}) {
        if (text.find(late) != std::string_view::npos) return answer_kind::timeout;
    }
    return otherwise;
}

veltrane::Json failure_answer_for(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OperationFailed& e) {
        return failure_answer(e.kind(), e.what(), e.value());
    } catch (const std::exception& e) {
        return failure_answer(failure_kind_of(e), e.what());
    } catch (...) {
        return failure_answer(answer_kind::internal, "unknown error");
    }
}

}  // namespace brisklore

namespace brisklore {

struct BridgeReply::State {
    std::mutex mutex;
    Send send;
    // A sender still held here means no answer was ever given, so the page is still told the call
    // ended.
    ~State() {
        if (send) {
            std::string text = veltrane::to_json_text(failure_answer(answer_kind::internal, "the operation ended without an answer"));
            send(std::move(text));
        }
    }
};

BridgeReply::BridgeReply(Send send) : _state(std::make_shared<State>()) {
    _state->send = std::move(send);
}

void BridgeReply::operator()(const veltrane::Json& answer) const {
    if (!_state) return;
    Send send;
    {
        std::lock_guard lock(_state->mutex);
        // Taking the sender out under the lock makes the first answer the only one. The send
        // itself then runs outside the lock.
        send = std::exchange(_state->send, nullptr);
    }
    if (!send) return;
    // The answer may hold a password or a phrase: its text is wiped once handed on.
    std::string text = veltrane::to_json_text(answer);
    send(text);
    OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace brisklore
