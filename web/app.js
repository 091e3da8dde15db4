// The stand-in chat page: says whether the program's bridge is present, begins a mascot session,
// shows the mascot's state, answers the mascot's requests to open messages and resets its place,
// and shows the update channel, as the real client does.
(function () {
  "use strict";

  const status = document.getElementById("bridge-status");
  const moxState = document.getElementById("mox-state");
  const moxMessage = document.getElementById("mox-message");
  const moxNote = document.getElementById("mox-note");
  const moxReset = document.getElementById("mox-reset");

  function show(text) {
    if (status) {
      status.textContent = text;
    }
    console.log("[stand-in] " + text);
  }

  function note(text) {
    moxNote.hidden = false;
    moxNote.textContent = text;
    console.log("[stand-in] " + text);
  }

  const bridge = window.__merrowtalk;
  if (!bridge) {
    show("Связи с программой нет: страница открыта не в Merrowtalk.");
    moxReset.disabled = true;
    return;
  }
  show("Связь с программой есть.");

  let epoch = "";
  let shown = null;

  function time(ms) {
    return new Date(ms).toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" });
  }

  function drawState(state) {
    if (!state || !Number.isSafeInteger(state.revision)) {
      return;
    }
    if (shown !== null && state.revision < shown.revision) {
      return;
    }
    shown = state;
    const parts = [];
    if (state.availability !== "ready") {
      parts.push(state.availability === "error" ? "Мокс не смог запуститься." : "Мокс недоступен.");
    } else if (state.desktopActive) {
      parts.push("Мокс на рабочем столе.");
    } else if (state.mainHiddenToTray) {
      parts.push("Мокс отдыхает.");
    } else {
      parts.push("Мокс ждёт, пока окно чата уберут в трей.");
    }
    if (Number.isSafeInteger(state.pausedUntil)) {
      parts.push("Пауза до " + time(state.pausedUntil) + ".");
    }
    if (state.resetSequence > 0) {
      parts.push("Положение Мокса сброшено.");
    }
    if (state.navigationFailed) {
      parts.push("Последнее сообщение открыть не удалось.");
    }
    moxState.textContent = parts.join(" ");
    const message = state.message;
    moxMessage.hidden = !message;
    if (message) {
      moxMessage.textContent = "Мокс объявляет: " + message.senderName + " · " + message.roomName +
        (typeof message.body === "string" ? ": " + message.body : "");
    }
  }

  // The mascot asks the chat to open a message or the inbox; the stand-in has no rooms to open,
  // so it says what it was asked and reports the request as done.
  async function navigate(request) {
    if (!request || typeof request.requestId !== "string") {
      return;
    }
    if (request.inbox) {
      note("Мокс открыл все сообщения.");
    } else if (request.target) {
      note("Мокс открыл сообщение " + request.target.eventId + " в комнате " +
           request.target.roomId + ".");
    } else {
      note("Мокс открыл чат.");
    }
    try {
      await bridge.invoke("mox_navigation_result", {
        epoch: request.epoch,
        requestId: request.requestId,
        result: "opened",
      });
    } catch (error) {
      console.log("[stand-in] navigation result failed: " + error);
    }
  }

  async function follow() {
    await bridge.listen("mox://state", (event) => drawState(event.payload));
    await bridge.listen("mox://navigate", (event) => navigate(event.payload));
    await bridge.listen("mox://pause", (event) => {
      const until = event.payload && event.payload.until;
      note(Number.isSafeInteger(until) ? "Мокс на паузе до " + time(until) + "." : "Мокс снова с вами.");
    });
    await bridge.listen("mox://show", () => note("Мокса попросили показаться."));
    await bridge.listen("mox://hide", () => note("Мокса спрятали."));
    await bridge.listen("mox://reset", () => note("Положение Мокса сброшено."));
  }

  moxReset.addEventListener("click", async () => {
    try {
      await bridge.invoke("mox_reset_position", {});
    } catch (error) {
      note("Сбросить положение не удалось: " + error);
    }
  });

  (async () => {
    try {
      await follow();
    } catch (error) {
      console.log("[stand-in] cannot follow the mascot: " + error);
    }
    try {
      epoch = await bridge.invoke("mox_begin_session", {});
      console.log("[stand-in] session " + epoch);
      // The mascot announces and stays on the desktop while the chat is hidden, as the client's
      // default settings have it.
      await bridge.invoke("mox_sync_preferences", {
        epoch,
        preferences: { activity: null, announce: true, alwaysVisible: true, fullText: false,
                       restoreOnClick: true, kind: "mox" },
      });
      drawState(await bridge.invoke("mox_snapshot", {}));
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
