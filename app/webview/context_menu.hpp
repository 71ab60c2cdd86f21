#pragma once
// The web view's context menu, cut down to editing: copy, cut, paste, select all, input methods
// and spelling. Everything else the engine offers (open or download a link or image, save,
// reload, back and forward, open a frame in a new window) would go around the navigation policy.

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace brisklore {

// Removes every other entry, and the separators left at either end or next to each other.
// The inspector's entry stays when the developer tools are on.
void trim_context_menu(WebKitContextMenu* menu, bool developer_tools);

}  // namespace brisklore
