#pragma once

// What the program and its web process module agree on. Main thread of each process only.
namespace merrowtalk::shell::gtk {

// The folder beside the program that holds the web process module and nothing else.
inline constexpr const char* bridge_module_dir = "merrowtalk-web-process";
inline constexpr const char* bridge_module_file = "libmerrowtalk_page_bridge.so";

// A page's call, from the web process to the program: (command bytes, body bytes, origin), the
// origin being what the engine reported for the calling frame when the bridge was bound to it.
inline constexpr const char* call_message = "merrowtalk:call";
inline constexpr const char* call_signature = "(ayays)";
// The answer: (resolved, text and a closing NUL byte).
inline constexpr const char* answer_message = "merrowtalk:answer";
inline constexpr const char* answer_signature = "(bay)";
// An event for the listeners of a web view's page, from the program to the web process: (event
// name, payload JSON and a closing NUL byte). Its main frame's bridge hands it on as data.
inline constexpr const char* event_message = "merrowtalk:event";
inline constexpr const char* event_signature = "(say)";
// Asks whether the module runs in a web view's web process: the module answers it with an empty
// message of the same name; without the module the engine answers that nothing handled it.
inline constexpr const char* probe_message = "merrowtalk:probe";

} // namespace merrowtalk::shell::gtk
