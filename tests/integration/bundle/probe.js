// Exercises the bridge and reports every outcome as one console line.
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  try {
    report("own-admitted", JSON.stringify(await bridge.invoke("mox_snapshot", {})));
  } catch (error) {
    report("own-refused", error);
  }
  try {
    await bridge.invoke("mox_start_drag", { epoch: "" });
    report("start-drag-admitted");
  } catch (error) {
    report("start-drag-refused", error);
  }
  await bridge.listen("test://ping", (event) => report("event", JSON.stringify(event.payload)));
  await bridge.invoke("mox_begin_session", {});

  if (location.search.includes("bench")) {
    const rounds = 400;
    let start = performance.now();
    for (let i = 0; i < rounds; ++i) await bridge.invoke("mox_snapshot", {});
    const invokeMs = (performance.now() - start) / rounds;
    start = performance.now();
    for (let i = 0; i < rounds; ++i) await (await fetch("/tiny.txt", { cache: "no-store" })).text();
    const fetchMs = (performance.now() - start) / rounds;
    report("bench", "invoke-ms=" + invokeMs.toFixed(4), "fetch-ms=" + fetchMs.toFixed(4),
           "ratio=" + (invokeMs / fetchMs).toFixed(3));
  }
})();
