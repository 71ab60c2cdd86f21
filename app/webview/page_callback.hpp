#pragma once
// Page callbacks: a guarded call of a script function of the current page, with arguments
// written as script literals, so that a page without the function ignores it.

#include "app/webview/window.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace brisklore {

// A single-quoted script text literal: backslashes doubled, single quotes, line feeds and
// carriage returns escaped, every other character as it is. Throws std::invalid_argument for
// text that is not valid UTF-8, which the page could not receive unchanged.
std::string script_text_literal(std::string_view text);

// "if (typeof f === 'function') { f(a, b); }" for the literals a, b. Throws
// std::invalid_argument when `function` is not a plain script name.
std::string guarded_call(std::string_view function, const std::vector<std::string>& literals);

// Evaluates guarded_call(function, literals) in the window's page; any thread.
void push_page_callback(Window& window, std::string_view function, const std::vector<std::string>& literals);

}  // namespace brisklore
