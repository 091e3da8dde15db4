// The stand-in mascot page: draws the mascot and its speech bubble from the overlay state, tells
// the program after each render which rectangles take the mouse (everything else lets clicks
// through to the desktop), sends the user's clicks as actions, drags the mascot and acknowledges
// each drawn state, so that the program may show the window.
(function () {
  "use strict";

  const bridge = window.__merrowtalk;
  const stage = document.getElementById("stage");
  const mox = document.getElementById("mox");
  const bubble = document.getElementById("bubble");
  const toggle = document.getElementById("toggle");
  const menu = document.getElementById("menu");
  document.documentElement.dataset.bridge = bridge ? "present" : "absent";
  if (!bridge) {
    return;
  }

  const MOX_WIDTH = 144;
  const MOX_HEIGHT = 156;
  // The program refuses regions reaching past this, and walks no further than the walk limit.
  const EXTENT = 600;
  const WALK_LIMIT = 280;
  // The sprite is drawn from a 120 by 130 picture at 1.2 times its size.
  const SPRITE_SCALE = MOX_WIDTH / 120;

  let state = null;
  let menuOpen = false;
  let walkOffset = null;
  let walkTimer = null;
  let dragging = null;
  let pinned = false;
  let published = "";

  function invoke(command, args) {
    return bridge.invoke(command, args).catch((error) => {
      console.error("[mox] " + command + " failed: " + error);
      throw error;
    });
  }

  function act(action) {
    if (!state) {
      return;
    }
    invoke("mox_action", { epoch: state.epoch, action }).catch(() => {});
  }

  function targetOf(message) {
    return { roomId: message.roomId, eventId: message.eventId, sequence: message.sequence };
  }

  // The message the bubble shows: the announced one, or the test notification.
  function shownMessage() {
    if (!state) {
      return null;
    }
    if (state.message) {
      return state.message;
    }
    if (state.testNotification) {
      return { roomId: "", eventId: "mox-test", sequence: 0, roomName: "", senderName: "Мокс",
               body: "Так Мокс расскажет о новом сообщении." };
    }
    return null;
  }

  // The mascot sits in one corner of the window; the window reaches out from it towards the
  // middle of the screen, where the bubble and the menu go.
  function layout() {
    const width = window.innerWidth;
    const height = window.innerHeight;
    const left = state.layoutLeft ? 16 : width - 160;
    const top = state.layoutTop ? 8 : height - 164;
    mox.style.left = left + "px";
    mox.style.top = top + "px";

    const toggleLeft = state.layoutLeft ? left + MOX_WIDTH - 20 : left - 4;
    const toggleTop = state.layoutTop ? top + MOX_HEIGHT - 24 : top + 4;
    toggle.style.left = toggleLeft + "px";
    toggle.style.top = toggleTop + "px";

    menu.hidden = !menuOpen;
    toggle.setAttribute("aria-expanded", String(menuOpen));
    if (menuOpen) {
      menu.style.left = "";
      menu.style.right = "";
      menu.style.top = "";
      menu.style.bottom = "";
      if (state.layoutLeft) {
        menu.style.left = toggleLeft + 28 + "px";
      } else {
        menu.style.right = width - toggleLeft + 4 + "px";
      }
      // Along the mascot, on the side away from the bubble.
      if (state.layoutTop) {
        menu.style.top = top + "px";
      } else {
        menu.style.bottom = height - (top + MOX_HEIGHT) + "px";
      }
    }

    bubble.style.left = "";
    bubble.style.right = "";
    bubble.style.top = "";
    bubble.style.bottom = "";
    if (state.layoutLeft) {
      bubble.style.left = left + "px";
    } else {
      bubble.style.right = width - (left + MOX_WIDTH) + "px";
    }
    if (state.layoutTop) {
      bubble.style.top = top + MOX_HEIGHT + 6 + "px";
    } else {
      bubble.style.bottom = height - top + 6 + "px";
    }
  }

  function fillBubble() {
    const message = shownMessage();
    bubble.hidden = message === null;
    if (message === null) {
      return;
    }
    const test = !state.message;
    bubble.querySelector(".from").textContent = test
      ? message.senderName
      : message.senderName + " · " + message.roomName;
    bubble.querySelector(".text").textContent =
      typeof message.body === "string" ? message.body : "Новое сообщение";
    const note = bubble.querySelector(".note");
    note.hidden = !state.navigationFailed;
    note.textContent = "Не удалось открыть сообщение.";
    bubble.querySelector('[data-action="open"]').hidden = test;
    bubble.querySelector('[data-action="next"]').hidden = test || state.pendingRooms < 2;
    bubble.querySelector('[data-action="inbox"]').hidden = !state.overflowed;
  }

  // Rectangles of the page that take the mouse, in CSS pixels from the window's corner.
  function clamp(value) {
    return Math.min(Math.max(value, 0), EXTENT);
  }

  function rect(out, x, y, width, height) {
    const left = clamp(x);
    const top = clamp(y);
    const right = clamp(x + width);
    const bottom = clamp(y + height);
    if (right > left && bottom > top) {
      out.push({ x: left, y: top, width: right - left, height: bottom - top });
    }
  }

  // The sprite's outline as bands, so that its transparent corners stay click-through (and stay
  // cut away on a desktop without a compositor).
  const EARS = [
    [[22, 46], [30, 14], [46, 36]],
    [[98, 46], [90, 14], [74, 36]],
  ];
  const BODY = { cx: 60, cy: 74, rx: 42, ry: 44 };

  function polygonSpan(points, y) {
    let min = Infinity;
    let max = -Infinity;
    for (let i = 0; i < points.length; i++) {
      const [x1, y1] = points[i];
      const [x2, y2] = points[(i + 1) % points.length];
      if ((y < Math.min(y1, y2)) || (y > Math.max(y1, y2)) || y1 === y2) {
        continue;
      }
      const x = x1 + ((y - y1) * (x2 - x1)) / (y2 - y1);
      min = Math.min(min, x);
      max = Math.max(max, x);
    }
    return min <= max ? [min, max] : null;
  }

  function ellipseSpan(y) {
    const d = (y - BODY.cy) / BODY.ry;
    if (Math.abs(d) > 1) {
      return null;
    }
    const half = BODY.rx * Math.sqrt(1 - d * d);
    return [BODY.cx - half, BODY.cx + half];
  }

  function spriteRegions(out, left, top) {
    const step = 4;
    const shapes = [ellipseSpan, ...EARS.map((ear) => (y) => polygonSpan(ear, y))];
    for (let y0 = 14; y0 < 118; y0 += step) {
      const y1 = y0 + step;
      const samples = [y0, (y0 + y1) / 2, y1];
      if (BODY.cy > y0 && BODY.cy < y1) {
        samples.push(BODY.cy);
      }
      // Each shape's widest extent within the band; overlapping ones merge, the gap between
      // the ears stays open.
      const spans = [];
      for (const spanAt of shapes) {
        let min = Infinity;
        let max = -Infinity;
        for (const y of samples) {
          const span = spanAt(y);
          if (span) {
            min = Math.min(min, span[0]);
            max = Math.max(max, span[1]);
          }
        }
        if (min < max) {
          spans.push([min, max]);
        }
      }
      spans.sort((a, b) => a[0] - b[0]);
      const merged = [];
      for (const span of spans) {
        const last = merged[merged.length - 1];
        if (last && span[0] <= last[1]) {
          last[1] = Math.max(last[1], span[1]);
        } else {
          merged.push(span.slice());
        }
      }
      for (const [min, max] of merged) {
        rect(out, left + min * SPRITE_SCALE, top + y0 * SPRITE_SCALE,
             (max - min) * SPRITE_SCALE, step * SPRITE_SCALE);
      }
    }
  }

  // A rounded box as a few bands, its corners cut close to the curve.
  function roundedRegions(out, box, radius) {
    const steps = 3;
    for (let i = 0; i < steps; i++) {
      const y = (radius * i) / steps;
      const rest = radius - (radius * (i + 1)) / steps;
      const inset = radius - Math.sqrt(radius * radius - rest * rest);
      const band = radius / steps;
      rect(out, box.left + inset, box.top + y, box.width - 2 * inset, band);
      rect(out, box.left + inset, box.bottom - y - band, box.width - 2 * inset, band);
    }
    rect(out, box.left, box.top + radius, box.width, box.height - 2 * radius);
  }

  function regions() {
    const out = [];
    if (stage.hidden) {
      return out;
    }
    const box = mox.getBoundingClientRect();
    spriteRegions(out, box.left, box.top);
    roundedRegions(out, toggle.getBoundingClientRect(), 12);
    if (!menu.hidden) {
      roundedRegions(out, menu.getBoundingClientRect(), 8);
    }
    if (!bubble.hidden) {
      roundedRegions(out, bubble.getBoundingClientRect(), 10);
    }
    return out;
  }

  // Regions go first and the acknowledgement after them, so that the window shows already shaped.
  async function publish(acknowledge) {
    if (!state) {
      return;
    }
    const epoch = state.epoch;
    const revision = state.revision;
    const args = { epoch, regions: regions() };
    if (walkOffset !== null) {
      args.walkOffset = walkOffset;
    }
    const text = JSON.stringify(args);
    try {
      if (text !== published) {
        await invoke("mox_hit_regions", args);
        published = text;
      }
      if (acknowledge) {
        await invoke("mox_overlay_ready", { epoch, revision });
      }
    } catch (error) {
      // Reported by invoke; the next render tries again.
    }
  }

  function render(acknowledge) {
    stage.hidden = state.desktopActive !== true;
    if (!stage.hidden) {
      layout();
      fillBubble();
    } else {
      menuOpen = false;
      stopWalk();
    }
    document.documentElement.dataset.revision = String(state.revision);
    // Measured at once (reading the boxes lays the page out): a hidden window gets no animation
    // frames, and it is shown only after this acknowledgement.
    publish(acknowledge);
  }

  function draw(next) {
    if (!next || typeof next.epoch !== "string" || !Number.isSafeInteger(next.revision)) {
      return;
    }
    // The snapshot read at start may answer after a newer event; an older state is never drawn.
    if (state !== null && next.revision < state.revision) {
      return;
    }
    state = next;
    render(true);
  }

  function rerender() {
    if (state) {
      render(false);
    }
  }

  // Walking: the page tells the program how far the mascot has gone and the window moves.
  function stopWalk() {
    if (walkTimer !== null) {
      clearInterval(walkTimer);
      walkTimer = null;
    }
    walkOffset = null;
  }

  function walk() {
    if (!state || dragging) {
      return;
    }
    stopWalk();
    // Towards the side with more room, a good way but not to the edge, and back.
    const room = state.walkLeft >= state.walkRight ? -state.walkLeft : state.walkRight;
    const goal = Math.max(-WALK_LIMIT, Math.min(WALK_LIMIT, room)) * 0.6;
    const speed = 120; // CSS pixels a second
    const tick = 40;
    let offset = 0;
    let outward = true;
    walkTimer = setInterval(() => {
      const stepSize = (speed * tick) / 1000;
      const target = outward ? goal : 0;
      const delta = Math.max(-stepSize, Math.min(stepSize, target - offset));
      offset += delta;
      if (offset === target) {
        if (outward) {
          outward = false;
        } else {
          stopWalk();
          publish(false);
          return;
        }
      }
      walkOffset = offset;
      publish(false);
    }, tick);
  }

  // The mouse on the mascot: a press starts a drag, a release ends it; a press and release
  // without moving is a click.
  mox.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || !state) {
      return;
    }
    event.preventDefault();
    stopWalk();
    dragging = { x: event.screenX, y: event.screenY, epoch: state.epoch };
    invoke("mox_start_drag", { epoch: state.epoch }).catch(() => {});
  });

  window.addEventListener("mouseup", (event) => {
    if (event.button !== 0 || !dragging) {
      return;
    }
    const drag = dragging;
    dragging = null;
    invoke("mox_finish_drag", { epoch: drag.epoch }).catch(() => {});
    const moved = Math.abs(event.screenX - drag.x) + Math.abs(event.screenY - drag.y);
    if (moved < 4 && mox.contains(event.target)) {
      act({ type: "character" });
    }
  });

  toggle.addEventListener("click", () => {
    menuOpen = !menuOpen;
    rerender();
  });

  menu.addEventListener("click", (event) => {
    const item = event.target.closest("[data-menu]");
    if (!item) {
      return;
    }
    menuOpen = false;
    const choice = item.dataset.menu;
    if (choice === "walk") {
      walk();
    } else {
      act({ type: choice });
    }
    rerender();
  });

  bubble.addEventListener("click", (event) => {
    const button = event.target.closest("[data-action]");
    const message = shownMessage();
    if (!button || !message) {
      return;
    }
    const type = button.dataset.action;
    if (type === "open" || type === "dismiss") {
      act({ type, target: targetOf(message) });
    } else {
      act({ type });
    }
  });

  // While the user reads or selects in the bubble, its message stays.
  function updatePin() {
    const message = shownMessage();
    const selection = window.getSelection();
    const selecting = selection !== null && !selection.isCollapsed &&
      bubble.contains(selection.anchorNode);
    const wanted = message !== null && state.message !== null &&
      (bubble.matches(":hover") || bubble.contains(document.activeElement) || selecting);
    if (wanted && !pinned) {
      pinned = true;
      act({ type: "pin", target: message });
    } else if (!wanted && pinned) {
      pinned = false;
      act({ type: "unpin" });
    }
  }
  bubble.addEventListener("mouseenter", updatePin);
  bubble.addEventListener("mouseleave", updatePin);
  bubble.addEventListener("focusin", updatePin);
  bubble.addEventListener("focusout", () => setTimeout(updatePin, 0));
  document.addEventListener("selectionchange", updatePin);

  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") {
      return;
    }
    if (menuOpen) {
      menuOpen = false;
      rerender();
      return;
    }
    const message = shownMessage();
    if (message) {
      act({ type: "dismiss", target: targetOf(message) });
    }
  });

  window.addEventListener("resize", rerender);

  (async () => {
    try {
      await bridge.listen("mox://state", (event) => draw(event.payload));
    } catch (error) {
      console.error("[mox] cannot follow the overlay state: " + error);
      bridge.invoke("mox_overlay_error", {}).catch(() => {});
      return;
    }
    try {
      draw(await bridge.invoke("mox_snapshot", {}));
    } catch (error) {
      console.error("[mox] snapshot failed: " + error);
    }
  })();
})();
