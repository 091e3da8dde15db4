#pragma once

namespace merrowtalk::shell::gtk {

// Evaluated by the web process module in every frame as soon as its window object exists, before
// any script of the page; the result is called with the frame's native `post` function, which no
// page script can reach. The page sees only `invoke` and `listen`; answers and events come back as
// data. What the bridge needs of the page's globals is taken now, before the page can change it.
inline constexpr const char* bridge_script = R"js((post) => {
  if (Object.prototype.hasOwnProperty.call(window, "__merrowtalk")) return;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const PromiseOf = Promise;
  const handlers = new Map();

  function invoke(command, args) {
    return new PromiseOf((resolve, reject) => {
      const body = stringify(args === undefined ? {} : args);
      post(toText(command), typeof body === "string" ? body : "", resolve, reject);
    });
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
    try { payload = parse(payloadText); } catch (e) { return; }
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
})js";

} // namespace merrowtalk::shell::gtk
