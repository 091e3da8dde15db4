// The stand-in chat page: says whether the program's bridge is present, begins a mascot session
// and shows the update channel, as the real client does at start.
(function () {
  "use strict";

  const status = document.getElementById("bridge-status");

  function show(text) {
    if (status) {
      status.textContent = text;
    }
    console.log("[stand-in] " + text);
  }

  const bridge = window.__merrowtalk;
  if (!bridge) {
    show("Связи с программой нет: страница открыта не в Merrowtalk.");
    return;
  }
  show("Связь с программой есть.");

  (async () => {
    try {
      const epoch = await bridge.invoke("mox_begin_session", {});
      console.log("[stand-in] session " + epoch);
      // The mascot announces and stays on the desktop while the chat is hidden, as the client's
      // default settings have it.
      await bridge.invoke("mox_sync_preferences", {
        epoch,
        preferences: { activity: null, announce: true, alwaysVisible: true, fullText: false,
                       restoreOnClick: true, kind: "mox" },
      });
    } catch (error) {
      console.log("[stand-in] session failed: " + error);
    }
    try {
      const update = await bridge.invoke("desktop_update_snapshot", {});
      show("Связь с программой есть. Канал обновлений: " + update.channel + ".");
    } catch (error) {
      console.log("[stand-in] update state failed: " + error);
    }
  })();
})();
