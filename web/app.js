// The stand-in chat page: says whether the program's bridge is present.
(function () {
  "use strict";

  const status = document.getElementById("bridge-status");

  function show(text) {
    if (status) {
      status.textContent = text;
    }
  }

  const bridge = window.__merrowtalk;
  if (bridge) {
    show("Связь с программой есть.");
  } else {
    show("Связи с программой нет: страница открыта не в Merrowtalk.");
  }
})();
