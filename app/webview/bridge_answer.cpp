#include "app/webview/bridge_answer.hpp"

#include "app/webview/window.hpp"
#include "veltrane/errors.hpp"

#include <openssl/crypto.h>

#include <mutex>
#include <utility>

namespace brisklore {

veltrane::Json failure_answer_for(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const OperationFailed& e) {
        return failure_answer(e.kind(), e.what(), e.value());
    } catch (const WindowClosed& e) {
        return failure_answer(answer_kind::closed, e.what());
    } catch (const veltrane::NetworkError& e) {
        return failure_answer(answer_kind::network, e.what());
    } catch (const veltrane::JsonInputError& e) {
        return failure_answer(answer_kind::invalid, e.what());
    } catch (const std::invalid_argument& e) {
        return failure_answer(answer_kind::invalid, e.what());
    } catch (const std::exception& e) {
        return failure_answer(answer_kind::internal, e.what());
    } catch (...) {
        return failure_answer(answer_kind::internal, "unknown error");
    }
}

}  // namespace brisklore

namespace brisklore {

struct BridgeReply::State {
    std::mutex mutex;
    Send send;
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
        send = std::exchange(_state->send, nullptr);
    }
    if (!send) return;
    // The answer may hold a password or a phrase: its text is wiped once handed on.
    std::string text = veltrane::to_json_text(answer);
    send(text);
    OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace brisklore
