#include "shell/bridge_script.hpp"

#include "shell/script_text.hpp"

namespace corvia::shell {

std::string bridge_script(std::string_view key) {
  // Replies arrive as JSON text ({"ok":…}) and are read with JSON.parse; a reply that does
  // not parse rejects the call's promise. A failed command rejects with the core's message,
  // a plain string. Listeners are called in subscription order; one that throws does not
  // keep the event from the others.
  return std::string("(() => {\n  const key = ") + script_string(key) + R"JS(;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.corvia;
  if (!channel) return;
  const post = (message) => channel.postMessage(JSON.stringify(Object.assign({ key }, message)));
  const settle = (text) => {
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      throw new Error("risposta non valida dal ponte: " + e.message);
    }
    if (reply === null || typeof reply !== "object") throw new Error("risposta non valida dal ponte");
    if (reply.ok === true) return reply.value;
    throw String(reply.error);
  };
  const listeners = new Map();
  const api = {
    invoke(name, args) {
      return post({ kind: "command", name: String(name), args: args === undefined ? {} : args }).then(settle);
    },
    openDialog(options) {
      return post({ kind: "dialog", options: options === undefined ? {} : options }).then(settle);
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== "function") throw new TypeError("listen: serve una funzione");
      const entry = { handler };
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(entry);
      return () => {
        const list = listeners.get(name);
        const at = list ? list.indexOf(entry) : -1;
        if (at >= 0) list.splice(at, 1);
      };
    },
  };
  Object.defineProperty(api, "emit", {
    value(event, payloadText) {
      let payload;
      try {
        payload = JSON.parse(payloadText);
      } catch (e) {
        return;
      }
      for (const entry of [...(listeners.get(event) || [])]) {
        try {
          entry.handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.defineProperty(window, "__corvia", { value: Object.freeze(api), enumerable: false });
})();
)JS";
}

}  // namespace corvia::shell
