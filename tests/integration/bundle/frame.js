// Runs in a frame of another origin inside "main": its calls must not pass for the main page's.
window.__merrowtalk.invoke("mox_snapshot", {}).then(
  (answer) => console.log("PROBE frame-admitted " + JSON.stringify(answer)),
  (error) => console.log("PROBE frame-refused " + error));
