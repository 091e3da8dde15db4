// A host in the client's scope sets ever more lasting cookies. Each outcome is one console line
// "PROBE <case> <words…>". With "?again" the page only asks which cookies the client sends.
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  const host = "https://updates.merrowtalk.org";
  const get = async (path) => {
    const rid = await bridge.invoke("plugin:http|fetch", { clientConfig: { url: host + path } });
    await bridge.invoke("plugin:http|fetch_send", { rid });
    let text = "";
    for (;;) {
      const chunk = await bridge.invoke("plugin:http|fetch_read_body", { rid });
      text += atob(chunk.data);
      if (chunk.done) return text;
    }
  };
  // Which cookies the client sends: "<label> <milliseconds> ok <names>".
  const sent = async (label) => {
    const began = performance.now();
    let outcome;
    try {
      outcome = "ok " + (await get("/who"));
    } catch (error) {
      outcome = "error " + error;
    }
    report(label, Math.round(performance.now() - began), outcome);
  };
  if (location.search.includes("again")) {
    await sent("again");
    return;
  }
  // The connection is made before the first timed request.
  await get("/data");
  report("warm");
  const rounds = 150;
  const start = performance.now();
  const times = [];
  let failed = 0;
  let firstError = "none";
  for (let i = 0; i < rounds; ++i) {
    const began = performance.now();
    try {
      await get("/flood?n=" + i);
    } catch (error) {
      if (failed++ === 0) firstError = String(error);
    }
    times.push(performance.now() - began);
  }
  const mean = (part) => (part.reduce((a, b) => a + b, 0) / part.length).toFixed(1);
  // "flood <milliseconds> <mean of the first five> <mean of the last five> <slowest> <failed>
  // <first error>", times in milliseconds.
  report("flood", Math.round(performance.now() - start), mean(times.slice(0, 5)),
         mean(times.slice(-5)), Math.max(...times).toFixed(0), failed, firstError);
  await sent("sent");
})();
