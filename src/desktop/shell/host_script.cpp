/*
 * Builds the JavaScript that gives the page its host object and the shell its delivery function.
 * Calls from the page become messages whose JSON reply resolves or rejects a promise; events from
 * the shell go the other way, to the handlers registered by name or for drags.
 */
#include "desktop/shell/host_script.h"

#include "common/json_writer.h"

namespace tovu::desktop::shell {

// Each subscription gets its own entry object, so a handler added twice runs twice and each
// unsubscribe removes just its own. Delivery walks a copy of the set, so handlers may unsubscribe
// during it, and one that throws is logged without stopping the rest.
std::string host_script(std::string_view media_base) {
  // Every call travels as one message whose reply is a JSON text:
  // {"ok":true,"value":...} or {"ok":false,"error":"..."}.
  static constexpr std::string_view kScript = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.tovu;
  const mediaBase = MEDIA_BASE;
  const post = (message) =>
    channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const listeners = new Map();
  const dragHandlers = new Set();
  const subscribe = (set, handler) => {
    const entry = { handler };
    set.add(entry);
    return () => set.delete(entry);
  };
  const callEach = (set, payload) => {
    for (const entry of [...set]) {
      try {
        entry.handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  const host = Object.freeze({
    invoke: (command, args) =>
      post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      return subscribe(listeners.get(name), handler);
    },
    openDialog: (options = {}) =>
      post({ kind: 'open', multiple: !!options.multiple, filters: options.filters || [] }),
    saveDialog: (options = {}) =>
      post({ kind: 'save', defaultPath: String(options.defaultPath || '') }),
    openUrl: (url) => post({ kind: 'openUrl', url: String(url) }),
    assetUrl: (path) => mediaBase + encodeURIComponent(String(path)),
    onFileDrag: (handler) => subscribe(dragHandlers, handler),
  });
  const deliver = (kind, name, payload) => {
    if (kind === 'drag') callEach(dragHandlers, payload);
    else if (listeners.has(name)) callEach(listeners.get(name), payload);
  };
  Object.defineProperty(window, 'tovuHost', { value: host });
  Object.defineProperty(window, '__tovuDeliver', { value: deliver });
})();
)js";
  std::string script(kScript);
  // Replaces the 10 characters of the placeholder with a quoted, escaped JSON string, which is
  // also a valid JavaScript literal.
  script.replace(script.find("MEDIA_BASE"), 10, json_compact(media_base));
  return script;
}

}  // namespace tovu::desktop::shell
