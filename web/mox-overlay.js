// The stand-in mascot page: marks itself ready once the bridge is present.
(function () {
  "use strict";

  const mox = document.getElementById("mox");
  const bridge = window.__merrowtalk;
  if (mox) {
    mox.dataset.bridge = bridge ? "present" : "absent";
  }
})();
