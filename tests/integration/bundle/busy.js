// Times the update check while the page keeps the program busy: with a notification server that
// never answers ("?mode=hung": six notifications, then six requests that their server holds),
// with a flood of notifications for a server that answers ("?mode=flood"), or with a thousand
// for a server that answers each just inside the time-out ("?mode=slow"). Reports each outcome
// as one console line.
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  const mode = new URLSearchParams(location.search).get("mode");
  const timed = async (work) => {
    const began = performance.now();
    try {
      await work();
      return { ms: performance.now() - began, error: null };
    } catch (error) {
      return { ms: performance.now() - began, error: String(error) };
    }
  };
  const check = async (label) => {
    const outcome = await timed(() => bridge.invoke("desktop_update_check", {}));
    report(label, Math.round(outcome.ms), outcome.error === null ? "ok" : outcome.error);
  };
  const sent = async (url) => {
    const rid = await bridge.invoke("plugin:http|fetch", { clientConfig: { url } });
    await bridge.invoke("plugin:http|fetch_send", { rid });
    return rid;
  };
  try {
    await check("idle-check");
    const notes = [];
    const count = { flood: 3000, slow: 1000 }[mode] ?? 6;
    for (let i = 0; i < count; i++) {
      notes.push(timed(() => bridge.invoke("plugin:notification|notify",
                                            { options: { title: "n" + i, body: "b" } })));
    }
    await check("busy-check");
    if (mode === "hung") {
      for (let i = 0; i < 6; i++) {
        const rid = await sent("https://www.updates.merrowtalk.org/held");
        await bridge.invoke("plugin:http|fetch_read_body", { rid }); // its first byte
        bridge.invoke("plugin:http|fetch_read_body", { rid }).catch(() => {}); // never more
      }
      const get = await timed(async () => {
        const rid = await sent("https://updates.merrowtalk.org/data");
        while (!(await bridge.invoke("plugin:http|fetch_read_body", { rid })).done) {
        }
      });
      report("ordinary-get", Math.round(get.ms), get.error === null ? "ok" : get.error);
      await check("held-check");
    }
    const results = await Promise.all(notes);
    const failed = results.filter((r) => r.error !== null);
    report("notifications", results.length, "failed", failed.length, "slowest",
           Math.round(Math.max(...results.map((r) => r.ms))),
           failed.length > 0 ? failed[0].error : "-");
    // How many ended each way: shown, refused at once (a full queue), out of time, otherwise.
    const ways = { shown: 0, refused: 0, late: 0, other: 0 };
    for (const r of results) {
      const way = r.error === null ? "shown" : /too many/.test(r.error) ? "refused"
                : /did not answer/.test(r.error) ? "late" : "other";
      ways[way]++;
    }
    report("notification-outcomes", ...Object.entries(ways).flat());
  } catch (error) {
    report("failed", String(error));
  }
})();
