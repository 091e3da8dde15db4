// Requests to hosts that try to leave a mark, each outcome reported as one console line
// "PROBE <case> <milliseconds> <outcome>".
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  const host = "https://updates.merrowtalk.org";
  // The whole body as text, read only after `waitMs` (the page is busy elsewhere meanwhile).
  const body = async (path, waitMs) => {
    const rid = await bridge.invoke("plugin:http|fetch", { clientConfig: { url: host + path } });
    await bridge.invoke("plugin:http|fetch_send", { rid });
    await new Promise((resolve) => setTimeout(resolve, waitMs));
    let text = "";
    for (;;) {
      const chunk = await bridge.invoke("plugin:http|fetch_read_body", { rid });
      text += atob(chunk.data);
      if (chunk.done) return text;
    }
  };
  const timed = async (label, work) => {
    const began = performance.now();
    let outcome;
    try {
      outcome = "ok " + JSON.stringify(await work());
    } catch (error) {
      outcome = "error " + error;
    }
    report(label, Math.round(performance.now() - began), outcome);
  };
  await timed("login", () => body("/login", 0));
  await timed("loop", () => body("/loop-a", 0));
  await timed("cookies", () => body("/who", 0));
  await timed("huge-cookie", () => body("/huge-cookie", 0));
  for (const encoding of ["br", "gzip"]) {
    await timed("bomb-" + encoding, async () => (await body("/bomb-" + encoding, 1000)).length);
  }
})();
