// Asks for the notification permission and shows one notification whose texts hold markup and a
// control character; reports each outcome as one console line.
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  try {
    report("notify-permission", await bridge.invoke("plugin:notification|permission_state", {}));
    await bridge.invoke("plugin:notification|notify", {
      options: { title: "Probe <i>title</i>", body: "<b>bold</b> & \"quoted\"\u0007 end" },
    });
    report("notify-ok");
  } catch (error) {
    report("notify-failed", error);
  }
})();
