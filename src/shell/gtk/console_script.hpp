#pragma once

namespace merrowtalk::shell::gtk {

// Evaluated by the web process module of a build that writes the pages' console to standard output,
// in every frame before any script of the page, and called with the module's native `write`: each
// console call, uncaught error and unhandled rejection becomes one line of text,
// "<page address>: CONSOLE <LEVEL> <message>", and then goes on as before.
inline constexpr const char* console_script = R"js((write) => {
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
      write(location.href + ": CONSOLE " + level + " " + parts.map(text).join(" "));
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
})js";

} // namespace merrowtalk::shell::gtk
