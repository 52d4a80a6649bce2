// Benchmark of the main page with many graphs: time until the first preview is rendered and the
// number of previews rendered once the page is idle, for the page as it is (lazy: only previews
// near the visible area) against the same page with every preview reported visible at once
// (eager), in one run on the same viewer and folder.
//
//   NMB_DOTS_VIEWER=build/<dir>/dots-viewer/nmb-dots-viewer node tests/browser/bench-lazy-render.mjs [entries]
import { DotFolder, Viewer, launchBrowser } from "./harness.mjs";

const ENTRIES = Number(process.argv[2] ?? 500);
// The page counts as idle once no preview changed for this long.
const QUIET_MS = 2000;
const LIMIT_MS = 300000;

// A pipeline-like graph of a dozen elements, so that each render costs what a real one does.
function graph(i) {
  const elements = Array.from({ length: 12 }, (_, k) => `e${i}_${k}`);
  return `digraph pipeline_${i} {\n  rankdir=LR;\n  ${elements.join(" -> ")};\n}\n`;
}

function instrument(eager) {
  // Runs in the page before its own scripts.
  window.__bench = { eager, renders: 0, firstRender: null };
  const original = URL.createObjectURL;
  URL.createObjectURL = function (blob) {
    window.__bench.renders += 1;
    if (window.__bench.firstRender === null) {
      window.__bench.firstRender = performance.now();
    }
    return original.call(URL, blob);
  };
  if (eager) {
    // Every observed preview is reported as visible straight away.
    window.IntersectionObserver = class {
      constructor(callback) {
        this.callback = callback;
      }
      observe(target) {
        queueMicrotask(() => this.callback([{ isIntersecting: true, target }], this));
      }
      unobserve() {}
      disconnect() {}
    };
  }
}

async function measure(browser, viewer, eager) {
  const page = await browser.context.newPage();
  await page.addInitScript(instrument, eager);
  const started = Date.now();
  await page.goto(viewer.url);
  await page.waitForFunction((n) => document.querySelectorAll(".pipelineDiv").length === n, ENTRIES, {
    timeout: LIMIT_MS,
    polling: 50,
  });
  const listedMs = Date.now() - started;
  await page.waitForFunction(() => window.__bench.firstRender !== null, null, {
    timeout: LIMIT_MS,
    polling: 10,
  });

  let last = -1;
  let quietSince = Date.now();
  for (;;) {
    const { renders, busy } = await page.evaluate(() => ({
      renders: window.__bench.renders,
      busy: document.querySelector("img.preview[data-render-state='rendering']") !== null,
    }));
    if (renders !== last || busy) {
      last = renders;
      quietSince = Date.now();
    } else if (Date.now() - quietSince >= QUIET_MS) {
      break;
    }
    if (Date.now() - started > LIMIT_MS) {
      throw new Error("the page never became idle");
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const idleMs = quietSince - started;

  const result = await page.evaluate(() => {
    const images = Array.from(document.querySelectorAll("img.preview"));
    const inView = images.filter((img) => {
      const box = img.closest(".pipelineDiv").getBoundingClientRect();
      return box.bottom > 0 && box.top < window.innerHeight && box.height > 0;
    }).length;
    return {
      firstRenderMs: window.__bench.firstRender,
      renders: window.__bench.renders,
      entriesInView: inView,
    };
  });
  await page.close();
  return { ...result, listedMs, idleMs };
}

const browser = await launchBrowser();
const folder = await DotFolder.create();
let viewer;
try {
  for (let i = 0; i < ENTRIES; i++) {
    await folder.put(`bench/pipeline-${String(i).padStart(4, "0")}.dot`, graph(i));
  }
  viewer = await Viewer.start(folder);
  // One untimed round first, so that neither side pays for cold caches.
  await measure(browser, viewer, false);
  const rows = [];
  for (const eager of [false, true]) {
    const r = await measure(browser, viewer, eager);
    rows.push({
      page: eager ? "eager (every preview)" : "lazy (as shipped)",
      "first preview ms": Math.round(r.firstRenderMs),
      "all listed ms": r.listedMs,
      "idle after ms": r.idleMs,
      "renders when idle": r.renders,
      "entries in view": r.entriesInView,
    });
  }
  console.log(`${ENTRIES} graphs of 12 elements, viewport 1280x800`);
  console.table(rows);
} finally {
  await viewer?.stop();
  await folder.dispose();
  await browser.close();
}
