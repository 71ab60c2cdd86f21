#pragma once
// The script functions of our pages that the application calls (see page_callback.hpp for how).

#include <string_view>

namespace brisklore::page_callbacks {

// The transaction page: pushes kept for it wait (it asks with console_sync_since).
inline constexpr std::string_view sync_available = "onSyncAvailable";
// The console: the HTML of a transaction's reply, as its JSON literal.
inline constexpr std::string_view dashboard_html = "onDashboardHtmlReceived";

}  // namespace brisklore::page_callbacks
