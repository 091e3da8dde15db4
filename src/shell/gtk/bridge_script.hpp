#pragma once

namespace merrowtalk::shell::gtk {

// Injected at document start into every frame. Calls travel as POST requests of the "ipc" scheme,
// whose Origin header the engine sets for the calling frame; answers and events come back as data.
inline constexpr const char* bridge_script = R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, "__merrowtalk")) return;
  const handlers = new Map();

  async function invoke(command, args) {
    const response = await fetch("ipc://localhost/" + encodeURIComponent(String(command)), {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify(args === undefined ? {} : args),
    });
    const text = await response.text();
    if (!response.ok) throw text;
    return text.length ? JSON.parse(text) : null;
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "listen needs a handler function";
    const id = await invoke("plugin:event|listen", { event, handler: 0 });
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    return async () => {
      const byId = handlers.get(event);
      if (byId) byId.delete(id);
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  function deliver(event, payloadText) {
    const byId = handlers.get(event);
    if (!byId) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const [id, handler] of byId) {
      try { handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, "__merrowtalk", {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false,
  });
  Object.defineProperty(window, "__merrowtalk_deliver", {
    value: deliver, writable: false, configurable: false,
  });
})();)js";

} // namespace merrowtalk::shell::gtk
