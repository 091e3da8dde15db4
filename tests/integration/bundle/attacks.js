// Calls that try to pass for what they are not, each reported as "PROBE <case> <outcome>".
(() => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  const outcome = async (call) => {
    try {
      return "admitted " + JSON.stringify(await call());
    } catch (error) {
      return "refused " + error;
    }
  };
  const within = (promise, ms) =>
    Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve("unanswered"), ms))]);

  window.addEventListener("message", (event) => {
    if (event.data && typeof event.data.name === "string") {
      report(event.data.name, event.data.outcome);
    }
  });

  const loaded = (frame) => new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));

  (async () => {
    // The main page's own words about its origin change nothing either way.
    Object.defineProperty(window, "origin", { get: () => "http://127.0.0.1:44548" });
    report("forged-main", await outcome(() => bridge.invoke("mox_snapshot", {})));

    // Calls in flight at once: every one answered, in the order sent, having arrived in order.
    const count = 200;
    const order = [];
    const answers = await Promise.all(Array.from({ length: count }, (_, seq) =>
      bridge.invoke("mox_snapshot", { seq }).then((answer) => { order.push(seq); return answer; })));
    const inOrder = order.every((seq, i) => seq === i) &&
      answers.every((answer, i) => answer.seq === i && (i === 0 || answer.arrival === answers[i - 1].arrival + 1));
    report("inflight", inOrder ? "ok " + answers.length : "out-of-order " + JSON.stringify(order));

    // A command that leaves its call unanswered, and one that throws what is no standard exception.
    report("dropped", await within(outcome(() => bridge.invoke("mox_snapshot", { drop: true })), 5000));
    report("thrown", await within(outcome(() => bridge.invoke("mox_snapshot", { throw: true })), 5000));

    // Arguments at the size limit, and one byte over it: {"pad":"…"} is 10 bytes and the padding.
    const limit = 32 * 1024 * 1024;
    report("size-limit", await outcome(() => bridge.invoke("mox_snapshot", { pad: "x".repeat(limit - 10) })));
    report("size-over", await outcome(() => bridge.invoke("mox_snapshot", { pad: "x".repeat(limit - 9) })));

    // A function kept from a child frame, before and after the child went to another origin.
    const frame = document.getElementById("kept");
    if (!frame.contentWindow.__merrowtalk) await loaded(frame);
    const kept = frame.contentWindow.__merrowtalk.invoke;
    report("kept-before", await outcome(() => kept("mox_snapshot", {})));
    const moved = loaded(frame);
    frame.src = "http://127.0.0.1:44548/child.html";
    await moved;
    report("kept-after", await within(outcome(() => kept("mox_snapshot", {})), 5000));
  })();
})();
