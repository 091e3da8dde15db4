#pragma once

namespace merrowtalk::shell::gtk {

// The name under which pages hand their console lines to the shell.
inline constexpr const char* console_channel = "merrowtalkConsole";

// Injected at document start into every frame of a build that writes the pages' console to
// standard output: each console call, uncaught error and unhandled rejection goes to the shell as
// one line of text, "<page address>: CONSOLE <LEVEL> <message>", and then on as before.
inline constexpr const char* console_script = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.merrowtalkConsole;
  if (!channel) return;
  const text = (value) => {
    if (typeof value === "string") return value;
    if (value instanceof Error) return String(value);
    try {
      const json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch (e) {}
    return String(value);
  };
  const send = (level, parts) => {
    try {
      channel.postMessage(location.href + ": CONSOLE " + level + " " + parts.map(text).join(" "));
    } catch (e) {}
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level];
    console[level] = function (...args) {
      send(level.toUpperCase(), args);
      return original.apply(this, args);
    };
  }
  window.addEventListener("error", (e) => {
    send("ERROR", [e.message + " (" + e.filename + ":" + e.lineno + ":" + e.colno + ")"]);
  });
  window.addEventListener("unhandledrejection", (e) => {
    send("ERROR", ["unhandled rejection: " + text(e.reason)]);
  });
})();)js";

} // namespace merrowtalk::shell::gtk
