/*
 * Cuts a WebKit context menu down to editing and spelling actions, plus the inspector when the
 * developer tools are on. One pass collects the items to drop, and they are removed afterwards, so
 * the item list is not changed while it is walked. A separator survives only singly, between two
 * entries that stay.
 */
#include "app/webview/context_menu.hpp"

#include <webkit2/webkit2.h>

#include <vector>

namespace brisklore {
namespace {

// Any action not listed here is dropped, so an entry the engine offers is shown only if it is
// named here.
bool keeps(WebKitContextMenuAction action, bool developer_tools) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
            return developer_tools;
        default:
            return false;
    }
}

}  // namespace

void trim_context_menu(WebKitContextMenu* menu, bool developer_tools) {
    std::vector<WebKitContextMenuItem*> dropped;
    bool after_entry = false;  // a separator here would follow an entry that stays
    WebKitContextMenuItem* separator = nullptr;  // the one separator kept pending between entries
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // Only the first separator after a kept entry is held, and it stays only if another
            // kept entry follows. For example, Copy, separator, separator, Paste keeps one
            // separator, while a leading separator is dropped because no entry came before it.
            if (after_entry && separator == nullptr) {
                separator = item;
            } else {
                dropped.push_back(item);
            }
        } else if (keeps(webkit_context_menu_item_get_stock_action(item), developer_tools)) {
            after_entry = true;
            // Clearing the held separator means it stays, since a kept entry now follows it.
            separator = nullptr;
        } else {
            dropped.push_back(item);
        }
    }
    if (separator != nullptr) dropped.push_back(separator);  // nothing kept after it
    for (auto* item : dropped) webkit_context_menu_remove(menu, item);
}

}  // namespace brisklore
