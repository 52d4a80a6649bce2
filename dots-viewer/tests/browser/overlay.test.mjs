// The graph overlay page inside the main page's frame: highlighting, zoom by keys and wheel,
// saving, and what it refuses to load.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { DotFolder, TIMEOUT_MS, Viewer, launchBrowser, openPage } from "./harness.mjs";

// b sits in the middle: a and d feed it, c and e follow it. h hangs off a, and f -> g stands
// apart, so clicking b must dim h, f, g and their edges and nothing else.
const GRAPH = `digraph G {
  a -> b; d -> b; b -> c; b -> e; a -> h; f -> g;
}
`;
const HIGHLIGHTED = ["a", "b", "c", "d", "e", "a->b", "d->b", "b->c", "b->e"];

// Pipeline dumps join elements through record ports, and quoted names may hold "->" themselves.
const PORTS_GRAPH = `digraph pipeline {
  node [shape=record];
  subgraph cluster_src { label="src"; src [label="<o> out"]; }
  subgraph cluster_dec { label="dec"; dec [label="<i> in|<o> out"]; }
  "odd->name" [shape=box];
  src:o -> dec:i; dec:o -> sink; sink -> "odd->name"; lonely;
}
`;
const DIMMED = ["h", "f", "g", "a->h", "f->g"];

// Long enough to wrap over several lines of the heading.
const LONG_NAME =
  "nightly-run-of-the-decoder-conformance-suite/" +
  "pipeline-with-a-demuxer-a-parser-a-decoder-a-converter-a-scaler-and-a-sink-".repeat(3) +
  "final.dot";

let browser;
let folder;
let viewer;

before(async () => {
  browser = await launchBrowser();
  folder = await DotFolder.create();
  await folder.put("branches.dot", GRAPH);
  await folder.put("run1/pipeline.dot", "digraph { x -> y; }\n");
  await folder.put("ports.dot", PORTS_GRAPH);
  await folder.put(LONG_NAME, "digraph { long -> title; }\n");
  viewer = await Viewer.start(folder);
});

after(async () => {
  await viewer?.stop();
  await folder?.dispose();
  await browser?.close();
});

async function openOverlay(t, name) {
  const page = await openPage(browser, viewer.url + "?pipeline=" + encodeURIComponent(name));
  t.after(() => page.close());
  const frameElement = await page.waitForSelector("#overlay iframe", { timeout: TIMEOUT_MS });
  const frame = await frameElement.contentFrame();
  await frame.waitForFunction(() => window.jQuery?.("#graph").data("graphviz.svg")?.svg, null, {
    timeout: TIMEOUT_MS,
  });
  return { page, frame };
}

// The fill and stroke of every shape, per node or edge name.
function colours(frame) {
  return frame.evaluate(() => {
    const out = {};
    for (const group of document.querySelectorAll("#graph svg g.node, #graph svg g.edge")) {
      const name = group.querySelector("title").textContent;
      out[name] = Array.from(group.querySelectorAll("polygon, ellipse, path, text"))
        .map((shape) => `${shape.getAttribute("fill")}|${shape.getAttribute("stroke")}`)
        .join(";");
    }
    return out;
  });
}

function nodeLocator(frame, name) {
  return frame
    .locator("#graph svg g.node")
    .filter({ has: frame.locator("title", { hasText: new RegExp(`^${name}$`) }) });
}

function zoomOf(frame) {
  return frame.evaluate(() => {
    const graph = window.jQuery("#graph").data("graphviz.svg");
    return { percentage: graph.zoom.percentage, width: graph.svg.getAttribute("width") };
  });
}

describe("highlighting", () => {
  test("clicking a node dims only what is neither upstream nor downstream of it; Escape restores", async (t) => {
    const { page, frame } = await openOverlay(t, "branches.dot");
    const initial = await colours(frame);
    assert.deepEqual(Object.keys(initial).sort(), [...HIGHLIGHTED, ...DIMMED].sort());

    await nodeLocator(frame, "b").click();
    const shown = await colours(frame);
    for (const name of HIGHLIGHTED) {
      assert.equal(shown[name], initial[name], `${name} keeps its colours`);
    }
    for (const name of DIMMED) {
      assert.notEqual(shown[name], initial[name], `${name} is dimmed`);
    }
    // Black moved 90 % of the way to the white background is a light grey.
    const stroke = await nodeLocator(frame, "h").locator("ellipse").getAttribute("stroke");
    const channels = stroke.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
    assert.ok(channels.every((c) => c > 200 && c < 255), stroke);

    // What is highlighted is drawn last, over the rest.
    const lastNames = await frame.evaluate((count) => {
      const groups = Array.from(document.querySelectorAll("#graph svg g.node, #graph svg g.edge"));
      const parent = groups[0].parentNode;
      return Array.from(parent.children)
        .slice(-count)
        .map((g) => g.querySelector("title").textContent);
    }, HIGHLIGHTED.length);
    assert.deepEqual(lastNames.sort(), [...HIGHLIGHTED].sort());

    await page.keyboard.press("Escape");
    assert.deepEqual(await colours(frame), initial);
    // Escape inside the frame unhighlights only; the overlay stays open.
    assert.equal(await page.locator("#overlay").count(), 1);
    // With nothing left to unhighlight, Escape closes the overlay as it does in the main page.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#overlay", { state: "detached", timeout: TIMEOUT_MS });
    assert.equal(new URL(page.url()).searchParams.get("pipeline"), null);
  });

  test("clicking the head of a chain highlights the whole chain", async (t) => {
    const { frame } = await openOverlay(t, "branches.dot");
    const initial = await colours(frame);
    await nodeLocator(frame, "f").click();
    const shown = await colours(frame);
    const kept = Object.keys(initial).filter((name) => shown[name] === initial[name]);
    assert.deepEqual(kept.sort(), ["f", "f->g", "g"]);
  });

  test("edges between ports and names holding an arrow are followed", async (t) => {
    const { frame } = await openOverlay(t, "ports.dot");
    const initial = await colours(frame);
    await nodeLocator(frame, "dec").click();
    const shown = await colours(frame);
    const kept = Object.keys(initial).filter((name) => shown[name] === initial[name]);
    assert.deepEqual(
      kept.sort(),
      ["dec", "dec:o->sink", "odd->name", "sink", "sink->odd->name", "src", "src:o->dec:i"].sort(),
    );
  });
});

describe("zoom", () => {
  test("w and s step by 100 and never below 100, without a click into the overlay first", async (t) => {
    const { page, frame } = await openOverlay(t, "branches.dot");
    assert.deepEqual(await zoomOf(frame), { percentage: 100, width: "100%" });

    await page.keyboard.press("s");
    assert.deepEqual(await zoomOf(frame), { percentage: 100, width: "100%" });
    await page.keyboard.press("w");
    await page.keyboard.press("w");
    assert.deepEqual(await zoomOf(frame), { percentage: 300, width: "300%" });
    await page.keyboard.press("s");
    assert.deepEqual(await zoomOf(frame), { percentage: 200, width: "200%" });
    // Upper case letters are not zoom keys.
    await page.keyboard.press("Shift+W");
    assert.equal((await zoomOf(frame)).percentage, 200);
  });

  test("the wheel zooms only with Ctrl held, keeping the point under the pointer in place", async (t) => {
    const { page, frame } = await openOverlay(t, "branches.dot");
    const box = await frame.locator("#graph").boundingBox();
    const frameBox = await page.locator("#overlay iframe").boundingBox();
    const x = box.x + box.width * 0.3;
    const y = box.y + box.height * 0.4;
    await page.mouse.move(x, y);

    // The graph coordinates of the point under the pointer.
    const pointUnderPointer = () =>
      frame.evaluate(
        ([cx, cy]) => {
          const svg = document.querySelector("#graph svg");
          const point = svg.createSVGPoint();
          point.x = cx;
          point.y = cy;
          const local = point.matrixTransform(svg.getScreenCTM().inverse());
          return [local.x, local.y];
        },
        [x - frameBox.x, y - frameBox.y],
      );

    // Neither a plain wheel toward zooming in nor a Ctrl-wheel toward zooming out at 100 changes
    // the zoom.
    const settle = () => frame.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    await page.mouse.wheel(0, -100);
    await settle();
    assert.equal((await zoomOf(frame)).percentage, 100);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, 100);
    await settle();
    assert.equal((await zoomOf(frame)).percentage, 100);

    const anchor = await pointUnderPointer();
    await page.mouse.wheel(0, -100);
    await frame.waitForFunction(() => window.jQuery("#graph").data("graphviz.svg").zoom.percentage > 100);
    await page.keyboard.up("Control");
    const zoomed = await zoomOf(frame);
    assert.equal(zoomed.width, `${zoomed.percentage}%`);
    const moved = await pointUnderPointer();
    assert.ok(
      Math.abs(moved[0] - anchor[0]) < 2 && Math.abs(moved[1] - anchor[1]) < 2,
      `graph point under the pointer went from ${anchor} to ${moved}`,
    );

    // Shift and Ctrl together zoom as well.
    await page.keyboard.down("Shift");
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100);
    await frame.waitForFunction(
      (previous) => window.jQuery("#graph").data("graphviz.svg").zoom.percentage > previous,
      zoomed.percentage,
      { timeout: TIMEOUT_MS },
    );
    await page.keyboard.up("Control");
    await page.keyboard.up("Shift");
  });
});

describe("dragging", () => {
  test("dragging with the button held scrolls the zoomed graph", async (t) => {
    const { page, frame } = await openOverlay(t, "branches.dot");
    await page.keyboard.press("w");
    await page.keyboard.press("w");
    const scroll = () =>
      frame.evaluate(() => {
        const graph = document.getElementById("graph");
        return [graph.scrollLeft, graph.scrollTop];
      });
    const before = await scroll();
    const box = await frame.locator("#graph").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 - 150, box.y + box.height / 2 - 100, { steps: 5 });
    await page.mouse.up();
    const after = await scroll();
    assert.ok(after[0] > before[0] && after[1] > before[1], `scroll went from ${before} to ${after}`);
  });
});

describe("title", () => {
  test("a long title wraps clear of the instructions box", async (t) => {
    const { frame } = await openOverlay(t, LONG_NAME);
    const { lines, overlapping } = await frame.evaluate(() => {
      const box = document.getElementById("instructions").getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(document.getElementById("title"));
      const rects = Array.from(range.getClientRects());
      const overlaps = (r) => r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top;
      return { lines: rects.length, overlapping: rects.filter(overlaps).length };
    });
    assert.ok(lines > 1, `the title takes ${lines} line(s)`);
    assert.equal(overlapping, 0);
    assert.equal(await frame.locator("#title").textContent(), LONG_NAME.replace(".dot", ""));
  });
});

describe("saving", () => {
  test("Save SVG downloads the graph as shown, named after the title", async (t) => {
    const { page, frame } = await openOverlay(t, "branches.dot");
    await nodeLocator(frame, "b").click();
    const dimmedStroke = await nodeLocator(frame, "h").locator("ellipse").getAttribute("stroke");

    const [download] = await Promise.all([
      page.waitForEvent("download", { timeout: TIMEOUT_MS }),
      frame.locator("#save-svg").click(),
    ]);
    assert.equal(download.suggestedFilename(), "branches.svg");
    const text = await readFile(await download.path(), "utf8");
    assert.match(text, /^<svg[\s>]/);
    assert.ok(text.includes(dimmedStroke), "the highlighting is saved as shown");
  });

  test("a title with a folder still names the file", async (t) => {
    const { page, frame } = await openOverlay(t, "run1/pipeline.dot");
    assert.equal(await frame.locator("#title").textContent(), "run1/pipeline");
    const [download] = await Promise.all([
      page.waitForEvent("download", { timeout: TIMEOUT_MS }),
      frame.locator("#save-svg").click(),
    ]);
    // The browser replaces the folder separator as it sees fit.
    assert.match(download.suggestedFilename(), /^run1.pipeline\.svg$/);
  });
});

describe("what the overlay loads", () => {
  test("only the first svg parameter counts, and only an address of the viewer itself", async (t) => {
    const { page } = await openOverlay(t, "branches.dot");
    const blob = new URL(await page.getAttribute("#overlay iframe", "src"), viewer.url).searchParams.get("svg");
    const foreign = "http://192.0.2.1/graph.svg";

    const check = async (query) => {
      const other = await openPage(browser, `${viewer.url}overlay.html?${query}&title=t`);
      t.after(() => other.close());
      await other.waitForFunction(() => window.jQuery, null, { timeout: TIMEOUT_MS });
      return other;
    };

    const good = await check(`svg=${encodeURIComponent(blob)}&svg=${encodeURIComponent(foreign)}`);
    await good.waitForSelector("#graph svg g.node", { timeout: TIMEOUT_MS });

    const refused = await check(`svg=${encodeURIComponent(foreign)}&svg=${encodeURIComponent(blob)}`);
    await refused.waitForLoadState("load");
    // Give the page the same chance as the good one: by now that one had its graph.
    await refused.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await refused.locator("#graph *").count(), 0);
    assert.ok(!browser.foreign.some((address) => address.startsWith(foreign)), browser.foreign.join());
  });
});
