// The stand-in mascot page: draws the overlay state it is given (only the static mascot, with the
// state noted on it) and acknowledges each drawn state, so the program may show the window.
(function () {
  "use strict";

  const mox = document.getElementById("mox");
  const bridge = window.__merrowtalk;
  if (mox) {
    mox.dataset.bridge = bridge ? "present" : "absent";
  }
  if (!bridge) {
    return;
  }

  // The snapshot read at start may answer after a newer event; an older state is never drawn.
  let drawn = null;

  function draw(state) {
    if (!state || typeof state.epoch !== "string" || !Number.isSafeInteger(state.revision)) {
      return;
    }
    if (drawn !== null && state.revision < drawn) {
      return;
    }
    drawn = state.revision;
    if (mox) {
      mox.dataset.revision = String(state.revision);
      mox.dataset.availability = String(state.availability);
      mox.dataset.desktopActive = String(state.desktopActive === true);
    }
    bridge
      .invoke("mox_overlay_ready", { epoch: state.epoch, revision: state.revision })
      .catch((error) => console.error("[mox] acknowledgement failed: " + error));
  }

  (async () => {
    try {
      await bridge.listen("mox://state", (event) => draw(event.payload));
    } catch (error) {
      console.error("[mox] cannot follow the overlay state: " + error);
      bridge.invoke("mox_overlay_error", {}).catch(() => {});
      return;
    }
    try {
      draw(await bridge.invoke("mox_snapshot", {}));
    } catch (error) {
      console.error("[mox] snapshot failed: " + error);
    }
  })();
})();
