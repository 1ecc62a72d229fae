#pragma once
// The scripts a real web view runs in its top frame before the page's own:
// the IPC bridge, and the core services' print and drag-region scripts. The
// opener's external-link script is offered for the opener service to carry.
//
// The page-side interface, as `window.__KESTROVA__`:
//   invoke(name, args) -> Promise   args: an object, or an ArrayBuffer or
//                                   typed array sent as raw bytes
//   listen(event, handler) -> Promise<unlisten>
//                                   handler receives {event, payload}
//   channel(handler) -> id          an id to pass in a call's arguments; the
//                                   handler receives each channel message
// Elements carrying the attribute `drag_region_attribute` are drag regions.
#include <string>
#include <string_view>

namespace fw {

// The name of the web view's script-message handler the bridge posts to.
inline constexpr std::string_view ipc_handler_name = "kestrova";
inline constexpr std::string_view drag_region_attribute = "data-kestrova-drag-region";

// The bridge, carrying the invocation key. It posts each call as one JSON
// text {cmd, callback, key, payload | bytes}, bytes as Base64.
std::string bridge_script(std::string_view invoke_key);

// The function body a backend runs (with one argument `message`, the JSON
// text of one delivered answer, event or channel message) to hand it over.
inline constexpr std::string_view bridge_receive_body =
    "if (window.__KESTROVA__) window.__KESTROVA__.receive(message); return null;";

// window.print -> "plugin:webview|print"; drag regions -> start_dragging and,
// on a double click released in place, internal_toggle_maximize.
std::string core_page_scripts();

// Clicks on links meant for a new window (target "_blank", or Ctrl or Shift
// held) to http:, https:, mailto: or tel: go to "plugin:opener|open_url".
std::string opener_link_script();

}  // namespace fw
