// Fetches an asset every 50 ms for 20 seconds, a second after saying it is ready, and reports
// how many fetches there were, how many failed and the slowest one.
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  report("ready");
  await pause(1000);
  const until = performance.now() + 20000;
  let fetches = 0;
  let failures = 0;
  let slowest = 0;
  const errors = [];
  while (performance.now() < until) {
    const began = performance.now();
    try {
      const answer = await fetch("/tiny.txt?n=" + fetches, { cache: "no-store" });
      if (!answer.ok) {
        throw new Error("status " + answer.status);
      }
      await answer.text();
    } catch (error) {
      failures += 1;
      errors.push(String(error));
    }
    fetches += 1;
    slowest = Math.max(slowest, performance.now() - began);
    await pause(50);
  }
  report("fetch-loop", fetches, "failed", failures, "slowest", Math.round(slowest),
         errors.slice(0, 3).join("|") || "-");
})();
