// The stand-in chat page's desktop services: links that open in the system browser, a desktop
// notification, and a request to the update host through the program's HTTP client.
(function () {
  "use strict";

  const bridge = window.__merrowtalk;
  const section = document.getElementById("desktop");
  if (!bridge || !section) {
    return;
  }
  section.hidden = false;

  const log = (text) => console.log("[stand-in] " + text);

  // Where the links and the notification button are, again whenever the layout moves them, for
  // tests that click them; and whether a click left the page.
  const reportLinks = () => {
    for (const id of ["link-blank", "link-modified"]) {
      // The first line's box: a link that wraps has no text in the middle of its whole box.
      const box = document.getElementById(id).getClientRects()[0];
      const x = Math.round(box.left + box.width / 2);
      const y = Math.round(box.top + box.height / 2);
      log(`link ${id} at ${x} ${y}`);
    }
    const notify = document.getElementById("notify").getBoundingClientRect();
    log(`button notify at ${Math.round(notify.left + notify.width / 2)} ` +
        `${Math.round(notify.top + notify.height / 2)}`);
  };
  const layout = new ResizeObserver(reportLinks);
  for (const element of [document.documentElement, document.querySelector("main"), section]) {
    if (element) {
      layout.observe(element);
    }
  }
  document.addEventListener("click", (event) => {
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (link && link.id) {
      const keys = (event.ctrlKey ? " with ctrl" : "") + (event.shiftKey ? " with shift" : "");
      log(`clicked ${link.id}${keys}`);
    }
  });
  window.addEventListener("pagehide", () => log("page left"));

  const notifyResult = document.getElementById("notify-result");
  document.getElementById("notify").addEventListener("click", async () => {
    try {
      await bridge.invoke("plugin:notification|notify", {
        options: {
          title: "Merrowtalk",
          body: "Проверка уведомлений: <b>разметка</b> & текст как есть.",
        },
      });
      notifyResult.textContent = "Уведомление показано.";
    } catch (error) {
      notifyResult.textContent = "Уведомление не показано: " + error;
    }
  });

  const fetchResult = document.getElementById("fetch-result");
  document.getElementById("fetch-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const url = document.getElementById("fetch-url").value;
    fetchResult.textContent = "Запрос…";
    try {
      fetchResult.textContent = await request(url);
    } catch (error) {
      fetchResult.textContent = "Ошибка: " + error;
    }
  });

  // One GET through the program: the request, its response head, then the body chunk by chunk.
  async function request(url) {
    const rid = await bridge.invoke("plugin:http|fetch", { clientConfig: { method: "GET", url } });
    const head = await bridge.invoke("plugin:http|fetch_send", { rid });
    const parts = [];
    let total = 0;
    for (;;) {
      const chunk = await bridge.invoke("plugin:http|fetch_read_body", { rid: head.rid });
      const bytes = Uint8Array.from(atob(chunk.data), (c) => c.charCodeAt(0));
      parts.push(bytes);
      total += bytes.length;
      if (chunk.done) {
        break;
      }
      // The first 64 KiB are enough to show.
      if (total >= 65536) {
        await bridge.invoke("plugin:http|fetch_cancel_body", { rid: head.rid });
        break;
      }
    }
    const body = new TextDecoder().decode(await new Blob(parts).arrayBuffer());
    return `${head.status} ${head.statusText} ${head.url}\n\n${body}`;
  }
})();
