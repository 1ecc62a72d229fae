/*
 * Produces the JavaScript that a web view runs in the page: the IPC bridge, the print and drag
 * helpers, and the handler for external links. Each script is a constant template whose
 * placeholders, if it has some, are filled with JSON string literals on request; nothing is kept
 * between calls. In the page the bridge has to run first, because the other two scripts look up
 * window.__KESTROVA__ once and install nothing when it is absent. A call leaves through invoke
 * under a fresh number, and receive settles the promise stored under that number.
 */
#include "framework/page_scripts.hpp"

#include "framework/json.hpp"

namespace fw {
namespace {

// The key is hex, but it still enters the script as a JSON string literal so
// nothing in it could ever be read as code.
constexpr std::string_view bridge_body = R"JS(
(function () {
  'use strict';
  if (window.__KESTROVA__ || window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[@HANDLER@];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();
  let next = 1;

  function toBase64(data) {
    const bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
        : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      const id = next++;
      const message = { cmd: String(cmd), callback: id, key: @KEY@ };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message.bytes = toBase64(args);
      } else {
        message.payload = args === undefined ? {} : args;
      }
      let text;
      try {
        text = JSON.stringify(message);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(text);
    });
  }

  function receive(text) {
    const m = JSON.parse(text);
    if (m.kind === 'ok' || m.kind === 'err') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.kind === 'ok') p.resolve(m.value); else p.reject(m.value);
    } else if (m.kind === 'event') {
      const handlers = listeners.get(m.event);
      if (!handlers) return;
      for (const h of Array.from(handlers.values())) {
        try { h({ event: m.event, payload: m.payload }); } catch (e) { console.error(e); }
      }
    } else if (m.kind === 'channel') {
      const h = channels.get(m.id);
      if (h) h(m.payload);
    }
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    const id = next++;
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
    });
  }

  function channel(handler) {
    const id = next++;
    channels.set(id, handler);
    return id;
  }

  Object.defineProperty(window, '__KESTROVA__', {
    value: Object.freeze({ invoke: invoke, listen: listen, channel: channel, receive: receive }),
    writable: false, enumerable: false, configurable: false
  });
})();
)JS";

// The first press (detail 1) starts a drag at once; the second (detail 2) only records where it
// happened. Maximizing waits for the release and needs the same spot: pressed at (10, 5) and
// released at (11, 5), nothing happens. Only the event target itself is tested, so a child of a
// drag region needs the attribute too.
constexpr std::string_view core_body = R"JS(
(function () {
  'use strict';
  const bridge = window.__KESTROVA__;
  if (!bridge) return;
  window.print = function () {
    bridge.invoke('plugin:webview|print', {}).catch(function () {});
  };

  function region(target) {
    return target instanceof Element && target.hasAttribute(@ATTR@) &&
        target.getAttribute(@ATTR@) !== 'false';
  }
  let pressX = 0, pressY = 0;
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !region(e.target)) return;
    if (e.detail === 2) {
      pressX = e.clientX;
      pressY = e.clientY;
      return;
    }
    if (e.detail === 1) {
      e.preventDefault();
      bridge.invoke('plugin:window|start_dragging', {}).catch(function () {});
    }
  }, true);
  document.addEventListener('mouseup', function (e) {
    if (e.button !== 0 || e.detail !== 2 || !region(e.target)) return;
    if (e.clientX === pressX && e.clientY === pressY) {
      bridge.invoke('plugin:window|internal_toggle_maximize', {}).catch(function () {});
    }
  }, true);
})();
)JS";

// The first anchor on the event path is the innermost one, also when the click hits an element
// inside the link. preventDefault comes after the scheme test, so a Ctrl click on a link with
// another scheme, such as ftp:, keeps the web view's own behaviour.
constexpr std::string_view opener_body = R"JS(
(function () {
  'use strict';
  const bridge = window.__KESTROVA__;
  if (!bridge) return;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  // On window in the bubbling phase, so the page's own handlers run first.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = e.composedPath ? e.composedPath() : [e.target];
    const link = path.find(function (n) {
      return n instanceof HTMLAnchorElement && n.hasAttribute('href');
    });
    if (!link) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(link.href, document.baseURI); } catch (err) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    bridge.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
  });
})();
)JS";

std::string replace_all(std::string text, std::string_view what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. The placeholder must not be empty, since an empty one matches at every
  // position.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The quotes come from dump, which is why the templates write their placeholders without any:
// kestrova goes in as "kestrova".
std::string literal(std::string_view text) { return Json(std::string(text)).dump(); }

}  // namespace

// The key goes in last, so a key that happened to contain the text @HANDLER@ would stay as it is.
std::string bridge_script(std::string_view invoke_key) {
  std::string script = replace_all(std::string(bridge_body), "@HANDLER@", literal(ipc_handler_name));
  return replace_all(std::move(script), "@KEY@", literal(invoke_key));
}

// The template uses the attribute name twice, in hasAttribute and getAttribute, and both are
// filled by the one call.
std::string core_page_scripts() {
  return replace_all(std::string(core_body), "@ATTR@", literal(drag_region_attribute));
}

std::string opener_link_script() { return std::string(opener_body); }

}  // namespace fw
