// The stand-in chat page: says whether the program's bridge is present, begins a mascot session,
// shows the mascot's state, answers the mascot's requests to open messages and resets its place,
// and offers the program's updates the way the real client does: the state follows
// "desktop-update-state", the buttons call the update commands.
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

  const updates = followUpdates(bridge);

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
      const update = await updates.start();
      show("Связь с программой есть. Канал обновлений: " + update.channel + ".");
    } catch (error) {
      console.log("[stand-in] update state failed: " + error);
    }
  })();

  // The update section: draws each state it is given (never an older one) and runs the commands.
  function followUpdates(bridge) {
    const byId = (id) => document.getElementById(id);
    const el = {
      section: byId("updates"),
      version: byId("update-version"),
      status: byId("update-status"),
      outcome: byId("update-outcome"),
      offer: byId("update-offer"),
      offered: byId("update-offered"),
      notes: byId("update-notes"),
      progress: byId("update-progress"),
      bar: byId("update-bar"),
      bytes: byId("update-bytes"),
      deferred: byId("update-deferred"),
      message: byId("update-message"),
      check: byId("update-check"),
      download: byId("update-download"),
      install: byId("update-install"),
      defer: byId("update-defer"),
      auto: byId("update-auto"),
    };

    const channels = { stable: "стабильный", preview: "предварительный" };
    const errors = {
      installNotConfirmed: "Прошлое обновление не подтвердилось: работает прежняя версия.",
      updaterUnavailable: "Служба обновлений недоступна.",
      invalidManifest: "Сервер обновлений предложил версию, которую нельзя принять.",
      checkFailed: "Не удалось проверить обновления.",
      downloadFailed: "Не удалось загрузить обновление.",
      verificationFailed: "Подпись обновления не прошла проверку, оно не будет установлено.",
      settingsUnavailable: "Не удалось сохранить настройки обновлений.",
      installFailed: "Не удалось запустить установщик.",
      operationBusy: "Проверка или загрузка уже идёт.",
      candidateUnavailable: "Эта версия больше не предлагается. Проверьте обновления ещё раз.",
      candidateExpired: "Предложение устарело. Проверьте обновления ещё раз.",
      ticketExpired: "Разрешение на установку истекло. Попробуйте ещё раз.",
      installBlocked: "Сейчас установка помешала бы работе.",
      installStateUnknown: "Не ясно, можно ли сейчас устанавливать.",
      installGuardInvalid: "Страница не смогла подтвердить готовность к установке.",
      mainWindowOnly: "Обновлениями управляет только главное окно.",
    };

    let state = null;
    // Calls of this page still waiting for their answer: a reason not to install right now.
    let calls = 0;

    function describe(code) {
      return errors[code] || "Ошибка обновления: " + code + ".";
    }

    function megabytes(bytes) {
      return (bytes / (1024 * 1024)).toFixed(1).replace(".", ",") + " МБ";
    }

    function when(text) {
      const date = new Date(text);
      return isNaN(date.getTime()) ? text : date.toLocaleString("ru-RU");
    }

    function setText(node, text) {
      node.textContent = text || "";
      node.hidden = !text;
    }

    function phaseText(s) {
      const v = s.candidateVersion;
      switch (s.state) {
        case "disabled": return "Обновления отключены.";
        case "idle":
          return s.lastSuccessfulCheckAt
            ? "Последняя проверка: " + when(s.lastSuccessfulCheckAt) + "."
            : "Обновления ещё не проверялись.";
        case "checking": return "Проверяем обновления…";
        case "upToDate": return "Установлена последняя версия.";
        case "available": return "Доступна версия " + v + ".";
        case "downloading": return "Загружаем версию " + v + "…";
        case "ready": return "Версия " + v + " загружена и проверена.";
        case "installing": return "Устанавливаем версию " + v + ". Программа сейчас закроется.";
        case "error": return describe(s.errorCode);
        default: return s.state;
      }
    }

    function draw(s) {
      if (!s || typeof s.state !== "string" || !Number.isSafeInteger(s.revision)) {
        return;
      }
      // Opening a check keeps the revision, so a state of the same revision is newer news.
      if (state !== null && s.revision < state.revision) {
        return;
      }
      if (state === null || state.state !== s.state || state.errorCode !== s.errorCode) {
        console.log("[stand-in] update state " + s.state + " " + s.currentVersion + " " +
                    s.channel + (s.errorCode ? " " + s.errorCode : "") +
                    (s.installOutcome ? " install " + s.installOutcome : ""));
      }
      state = s;
      el.section.hidden = false;
      el.version.textContent =
        "Версия " + s.currentVersion + ", канал " + (channels[s.channel] || s.channel) + ".";
      el.status.textContent = phaseText(s);
      // An install failure leaves the download ready to try again; say what went wrong.
      if (s.state === "ready" && s.errorCode) {
        el.status.textContent += " " + describe(s.errorCode);
      }
      setText(el.outcome,
              s.installOutcome === "confirmed" ? "Обновление установлено: работает версия " +
                s.currentVersion + "." : "");

      const offered = s.candidateId !== null && s.candidateVersion !== null;
      el.offer.hidden = !offered;
      setText(el.offered, offered ? "Новая версия: " + s.candidateVersion : "");
      setText(el.notes, offered ? s.notes : "");

      const downloading = s.state === "downloading";
      el.progress.hidden = !downloading && !(s.state === "ready" && s.receivedBytes > 0);
      if (s.totalBytes !== null && s.totalBytes > 0) {
        el.bar.max = s.totalBytes;
        el.bar.value = Math.min(s.receivedBytes, s.totalBytes);
        el.bytes.textContent = megabytes(s.receivedBytes) + " из " + megabytes(s.totalBytes);
      } else {
        el.bar.removeAttribute("value"); // no length announced: an indeterminate bar
        el.bytes.textContent = megabytes(s.receivedBytes);
      }

      setText(el.deferred, s.deferredVersion
        ? "Версия " + s.deferredVersion + " отложена до " + when(s.deferredUntil) + "."
        : "");

      const moving = downloading || s.state === "checking" || s.state === "installing";
      el.check.disabled = moving || calls > 0;
      el.download.hidden = !offered || !(s.state === "available" || s.state === "error");
      el.download.disabled = calls > 0;
      el.install.hidden = s.state !== "ready";
      el.install.disabled = calls > 0;
      el.defer.hidden = !offered || s.state !== "available" ||
        s.deferredVersion === s.candidateVersion;
      el.defer.disabled = calls > 0;
      el.auto.checked = s.autoCheck;
      el.auto.disabled = calls > 0;
      reportButtons();
    }

    // Where the buttons that can be pressed are, whenever that changes, for tests that press them.
    let reported = "";
    function reportButtons() {
      const places = [];
      for (const button of [el.check, el.download, el.install]) {
        if (!button.hidden && !button.disabled) {
          const box = button.getBoundingClientRect();
          const x = Math.round(box.left + box.width / 2);
          const y = Math.round(box.top + box.height / 2);
          places.push(`${button.id} at ${x} ${y}`);
        }
      }
      const text = places.join(", ");
      if (text !== reported) {
        reported = text;
        console.log("[stand-in] update buttons: " + text);
      }
    }

    // Runs one command; its answer, when it is a state, is drawn like an event.
    async function call(command, args) {
      setText(el.message, "");
      calls += 1;
      if (state) {
        draw(state);
      }
      try {
        const answer = await bridge.invoke(command, args);
        if (answer && typeof answer === "object" && "revision" in answer) {
          draw(answer);
        }
        return answer;
      } catch (error) {
        const code = typeof error === "string" ? error : String(error);
        setText(el.message, describe(code));
        console.log("[stand-in] " + command + " failed: " + code);
        return null;
      } finally {
        calls -= 1;
        if (state) {
          draw(state);
        }
      }
    }

    el.check.addEventListener("click", () => call("desktop_update_check", {}));
    el.download.addEventListener("click", () => {
      if (state && state.candidateId) {
        call("desktop_update_download", { candidateId: state.candidateId });
      }
    });
    el.defer.addEventListener("click", () => {
      if (state && state.candidateVersion) {
        call("desktop_update_set_preferences",
             { autoCheck: state.autoCheck, deferVersion: state.candidateVersion });
      }
    });
    el.auto.addEventListener("change", () => {
      call("desktop_update_set_preferences", { autoCheck: el.auto.checked, deferVersion: null });
    });
    el.install.addEventListener("click", async () => {
      if (!state || !state.candidateId) {
        return;
      }
      // This page has no messages to lose; only its own unanswered calls make the moment unsafe.
      const guard = calls > 0
        ? { status: "blocked", codes: ["callInProgress"] }
        : { status: "ready", codes: [] };
      const ticket = await call("desktop_update_prepare_install",
                                { candidateId: state.candidateId, guard });
      if (ticket && ticket.ticketId) {
        // When all goes well the program ends before it answers.
        await call("desktop_update_install", { ticketId: ticket.ticketId });
      }
    });

    return {
      // Follows the events first, so that no change between the two is missed.
      async start() {
        await bridge.listen("desktop-update-state", (event) => draw(event.payload));
        const snapshot = await bridge.invoke("desktop_update_snapshot", {});
        draw(snapshot);
        return snapshot;
      },
    };
  }
})();
