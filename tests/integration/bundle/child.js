// A frame inside the attacks page: makes the call its name asks for and tells the parent how it
// was answered. The frame's name says which case it is, whatever its document's address.
(async () => {
  const name = window.name;
  if (name === "kept") return;
  let outcome;
  try {
    let args = {};
    if (name === "forged") {
      // Both words of the page claim the main page's origin.
      Object.defineProperty(window, "origin", { get: () => "http://localhost:44548" });
      args = { origin: "http://localhost:44548", window: "main" };
    }
    outcome = "admitted " + JSON.stringify(await window.__merrowtalk.invoke("mox_snapshot", args));
  } catch (error) {
    outcome = "refused " + error;
  }
  parent.postMessage({ name, outcome }, "*");
})();
