// A page call against a loopback fetch of a tiny asset, in one page run. The page clock may be
// coarse (1 ms without cross-origin isolation), so both are timed in blocks of calls, the blocks
// alternate, and the figures are the medians of the per-call means of the blocks.
(async () => {
  const report = (...words) => console.log("PROBE " + words.join(" "));
  const bridge = window.__merrowtalk;
  const block = 250;
  const pairs = 9;
  const median = (values) => values.slice().sort((a, b) => a - b)[values.length >> 1];
  const timeBlock = async (call) => {
    const start = performance.now();
    for (let i = 0; i < block; ++i) await call();
    return (performance.now() - start) / block;
  };
  const invoke = () => bridge.invoke("mox_snapshot", {});
  const fetchTiny = async () => (await fetch("/tiny.txt", { cache: "no-store" })).text();
  try {
    // Warm both paths first.
    await timeBlock(invoke);
    await timeBlock(fetchTiny);
    const invokeMs = [];
    const fetchMs = [];
    const ratios = [];
    for (let p = 0; p < pairs; ++p) {
      const i = await timeBlock(invoke);
      const f = await timeBlock(fetchTiny);
      invokeMs.push(i);
      fetchMs.push(f);
      ratios.push(i / f);
    }
    report("bench", "invoke-ms=" + median(invokeMs).toFixed(4),
           "fetch-ms=" + median(fetchMs).toFixed(4), "ratio=" + median(ratios).toFixed(4));
  } catch (error) {
    report("bench-failed", String(error));
  }
})();
