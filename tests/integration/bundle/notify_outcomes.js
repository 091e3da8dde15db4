// One notification of each ending, in turn: shown, refused by the server, never answered by it,
// and refused at once for the queue's room. Reports each outcome as one console line.
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  const outcome = async (label, work) => {
    try {
      await work();
      report("outcome", label, "ok");
    } catch (error) {
      report("outcome", label, "failed", String(error));
    }
  };
  const notify = (title) => bridge.invoke("plugin:notification|notify", { options: { title } });
  await outcome("shown", () => notify("shown"));
  await outcome("refused", () => notify("refused"));
  await outcome("unanswered", () => notify("unanswered"));
  const flood = Array.from({ length: 513 }, (_, i) => ({ title: "n" + i }));
  await outcome("too-many", () => bridge.invoke("plugin:notification|batch",
                                                { notifications: flood }));
  report("outcomes-done");
})();
