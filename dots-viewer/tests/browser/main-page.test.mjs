// The main page against the real viewer: listing and folder groups, live changes, lazy
// rendering, search, keys, the overlay with the address and history, and the Dump button.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  DotFolder,
  TIMEOUT_MS,
  Viewer,
  chain,
  launchBrowser,
  openPage,
  waitForMessage,
} from "./harness.mjs";

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

async function startViewer(t, files = {}) {
  const folder = await DotFolder.create();
  for (const [name, content] of Object.entries(files)) {
    await folder.put(name, content);
  }
  const viewer = await Viewer.start(folder);
  t.after(async () => {
    await viewer.stop();
    await folder.dispose();
  });
  return { folder, viewer };
}

async function openViewerPage(t, viewer, query = "") {
  const page = await openPage(browser, viewer.url + query);
  t.after(() => page.close());
  return page;
}

function waitForEntry(page, name) {
  return page.waitForFunction(
    (id) => document.getElementById(id)?.classList.contains("pipelineDiv"),
    name,
    { timeout: TIMEOUT_MS },
  );
}

function waitForNoElement(page, id) {
  return page.waitForFunction((i) => !document.getElementById(i), id, { timeout: TIMEOUT_MS });
}

// Where each entry sits: its container's id, its heading and its attributes.
function describeEntries(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll(".pipelineDiv")).map((entry) => ({
      id: entry.id,
      container: entry.parentElement.id,
      title: entry.querySelector("h2").textContent,
      visible: entry.style.display !== "none",
      score: entry.getAttribute("data_score"),
      creationTime: Number(entry.getAttribute("creation_time")),
    })),
  );
}

function groupState(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("#pipelines > .wrap-collabsible")).map((group) => ({
      id: group.id,
      label: group.querySelector("label.lbl-toggle").textContent,
      open: group.querySelector("input.toggle").checked,
    })),
  );
}

describe("listing and folder groups", () => {
  test("graphs already in the folder are listed in one group per folder", async (t) => {
    const { viewer } = await startViewer(t, {
      "top.dot": chain("a", "b"),
      "sub/inner.dot": chain("c", "d"),
      "deep/er/leaf.dot": chain("e", "f"),
    });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "deep/er/leaf.dot");
    await waitForEntry(page, "sub/inner.dot");
    await waitForEntry(page, "top.dot");

    const byId = Object.fromEntries((await describeEntries(page)).map((e) => [e.id, e]));
    assert.equal(byId["top.dot"].container, "content-/");
    assert.equal(byId["sub/inner.dot"].container, "content-/sub/");
    assert.equal(byId["deep/er/leaf.dot"].container, "content-/deep/er/");
    assert.equal(byId["sub/inner.dot"].title, "sub/inner");

    const groups = await groupState(page);
    assert.deepEqual(groups.map((g) => g.label).sort(), ["/", "/deep/er/", "/sub/"]);
    // The first group to arrive was alone for a moment and opened by itself; the groups that
    // arrived beside it did not.
    assert.equal(groups.filter((g) => g.open).length, 1, JSON.stringify(groups));
  });

  test("only the first occurrence of .dot leaves the title", async (t) => {
    const { viewer } = await startViewer(t, { "a.dot.dot": chain("a", "b") });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "a.dot.dot");
    const [entry] = await describeEntries(page);
    assert.equal(entry.title, "a.dot");
  });

  test("a lone group opens by itself once and stays closed once the user closes it", async (t) => {
    const { folder, viewer } = await startViewer(t, { "only/first.dot": chain("a", "b") });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "only/first.dot");
    assert.deepEqual(await groupState(page), [{ id: "dir-/only/", label: "/only/", open: true }]);

    await page.click("label.lbl-toggle");
    assert.equal((await groupState(page))[0].open, false);

    await folder.put("only/second.dot", chain("c", "d"));
    await waitForEntry(page, "only/second.dot");
    assert.equal((await groupState(page))[0].open, false);
  });
});

describe("live changes", () => {
  test("arrivals and removals follow the folder, the last entry of a subfolder takes its group along", async (t) => {
    const { folder, viewer } = await startViewer(t, { "top.dot": chain("a", "b") });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "top.dot");

    await folder.put("sub/new.dot", chain("c", "d"));
    await waitForEntry(page, "sub/new.dot");
    assert.ok((await groupState(page)).some((g) => g.id === "dir-/sub/"));

    await folder.remove("sub/new.dot");
    await waitForNoElement(page, "dir-/sub/");
    await waitForMessage(page, "info", "Last element in folder, removing parent div for sub/new.dot");

    await folder.remove("top.dot");
    await waitForNoElement(page, "top.dot");
    await waitForMessage(page, "info", "Removing dot_div top.dot");
    // The top-level group stays, empty.
    assert.deepEqual((await groupState(page)).map((g) => g.id), ["dir-/"]);
    assert.equal(await page.locator("#content-\\/ > *").count(), 0);
  });

  test("removing one of two entries of a subfolder keeps the group", async (t) => {
    const { folder, viewer } = await startViewer(t, {
      "sub/one.dot": chain("a", "b"),
      "sub/two.dot": chain("c", "d"),
    });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "sub/two.dot");
    await folder.remove("sub/one.dot");
    await waitForNoElement(page, "sub/one.dot");
    assert.deepEqual((await describeEntries(page)).map((e) => e.id), ["sub/two.dot"]);
  });

  test("a graph announced again under the same name keeps its first content", async (t) => {
    const { folder, viewer } = await startViewer(t, { "same.dot": chain("first", "x") });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "same.dot");

    await folder.put("same.dot", chain("second", "y"));
    await waitForMessage(page, "warning", "Pipeline same.dot already exists");
    const content = await page.evaluate(
      () => document.getElementById("same.dot").querySelector("img.preview").dot_info.content,
    );
    assert.match(content, /"first"/);
    assert.equal(await page.locator(".pipelineDiv").count(), 1);
  });
});

describe("rendering", () => {
  test("previews render only near the visible area, and each once", async (t) => {
    const files = {};
    const count = 60;
    for (let i = 0; i < count; i++) {
      files[`g${String(i).padStart(3, "0")}.dot`] = chain(`n${i}`, `m${i}`, `k${i}`);
    }
    const { viewer } = await startViewer(t, files);
    const page = await browser.context.newPage();
    t.after(() => page.close());
    // Count the object URLs the page makes: one per rendered preview.
    await page.addInitScript(() => {
      window.__previewUrls = 0;
      const original = URL.createObjectURL;
      URL.createObjectURL = function (blob) {
        window.__previewUrls += 1;
        return original.call(URL, blob);
      };
    });
    await page.goto(viewer.url);
    await page.waitForFunction((n) => document.querySelectorAll(".pipelineDiv").length === n, count, {
      timeout: TIMEOUT_MS,
    });
    // Settled: every preview near the visible area is rendered and none is still rendering.
    const nearView = () => {
      const margin = 100;
      return Array.from(document.querySelectorAll("img.preview")).filter((img) => {
        const box = img.getBoundingClientRect();
        return box.bottom >= -margin && box.top <= window.innerHeight + margin;
      });
    };
    await page.waitForFunction(
      `(${nearView})().every((img) => img.dataset.renderState === "rendered") &&
       !document.querySelector("img.preview[data-render-state='rendering']")`,
      null,
      { timeout: TIMEOUT_MS },
    );

    const state = await page.evaluate(() => ({
      rendered: document.querySelectorAll("img.preview[data-render-state='rendered']").length,
      urls: window.__previewUrls,
    }));
    assert.ok(state.rendered > 0);
    assert.ok(state.rendered < count, `all ${count} previews were rendered up front`);
    assert.equal(state.urls, state.rendered);

    // The oldest graph is listed last; scrolling to it renders it.
    const last = page.locator("[id='g000.dot'] img.preview");
    await last.scrollIntoViewIfNeeded();
    await page.waitForFunction(
      () => document.getElementById("g000.dot").querySelector("img.preview").dataset.renderState === "rendered",
      null,
      { timeout: TIMEOUT_MS },
    );
    const urls = await page.evaluate(() => ({
      urls: window.__previewUrls,
      rendered: document.querySelectorAll("img.preview[data-render-state='rendered']").length,
    }));
    assert.equal(urls.urls, urls.rendered);
  });

  test("a graph that does not render logs the error and gets no image", async (t) => {
    const { viewer } = await startViewer(t, { "bad.dot": "digraph { a -> ; }\n" });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "bad.dot");
    await waitForMessage(page, "error", "Fail rendering SVG for 'digraph { a -> ; }");
    const preview = page.locator("[id='bad.dot'] img.preview");
    assert.equal(await preview.getAttribute("src"), null);
    assert.equal(await preview.getAttribute("data-render-state"), "failed");
  });
});

describe("search", () => {
  test("search text keeps the matching titles, clearing it lists all newest first", async (t) => {
    const { folder, viewer } = await startViewer(t, { "audio.dot": chain("a", "b") });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "audio.dot");
    // Written after the first one arrived, so its creation time is later.
    await folder.put("video-pipeline.dot", chain("c", "d"));
    await waitForEntry(page, "video-pipeline.dot");

    await page.fill("#search", "vid");
    let entries = await describeEntries(page);
    const byId = Object.fromEntries(entries.map((e) => [e.id, e]));
    assert.equal(byId["video-pipeline.dot"].visible, true);
    assert.equal(byId["audio.dot"].visible, false);
    assert.notEqual(byId["video-pipeline.dot"].score, "0");
    // Groups are never hidden by a search.
    assert.equal(await page.locator("#dir-\\/").isVisible(), true);

    await page.fill("#search", "");
    entries = await describeEntries(page);
    assert.ok(entries.every((e) => e.visible && e.score === "0"), JSON.stringify(entries));
    const times = entries.map((e) => e.creationTime);
    assert.notEqual(times[0], times[1], "the two graphs need distinct creation times");
    assert.deepEqual(times, [...times].sort((a, b) => b - a));
  });

  test("best matches come first", async (t) => {
    const { viewer } = await startViewer(t, {
      "decoder-bin.dot": chain("a", "b"),
      "decodebin.dot": chain("c", "d"),
      "encoder.dot": chain("e", "f"),
    });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "encoder.dot");
    await waitForEntry(page, "decodebin.dot");
    await waitForEntry(page, "decoder-bin.dot");
    await page.fill("#search", "decodebin");
    const visible = (await describeEntries(page)).filter((e) => e.visible);
    assert.equal(visible[0].id, "decodebin.dot");
    const scores = visible.map((e) => Number(e.score));
    assert.deepEqual(scores, [...scores].sort((a, b) => a - b));
  });
});

describe("keys and overlay", () => {
  test("slash focuses the search field from elsewhere and is typed inside it", async (t) => {
    const { viewer } = await startViewer(t);
    const page = await openViewerPage(t, viewer);
    await page.locator("h1").click();
    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.id), "search");
    assert.equal(await page.inputValue("#search"), "");
    await page.keyboard.press("/");
    assert.equal(await page.inputValue("#search"), "/");
  });

  test("clicking an entry opens its overlay and names it in the address; Escape, back and forward follow", async (t) => {
    const { viewer } = await startViewer(t, { "run1/pipe.dot": chain("a", "b") });
    const page = await openViewerPage(t, viewer);
    await waitForEntry(page, "run1/pipe.dot");

    await page.locator("[id='run1/pipe.dot']").click();
    await page.waitForSelector("#overlay iframe.internalframe", { timeout: TIMEOUT_MS });
    assert.equal(new URL(page.url()).searchParams.get("pipeline"), "run1/pipe.dot");
    const src = new URL(await page.getAttribute("#overlay iframe", "src"), viewer.url);
    assert.equal(src.pathname, "/overlay.html");
    assert.equal(src.searchParams.get("title"), "run1/pipe");
    assert.match(src.searchParams.get("svg"), /^blob:http:\/\/127\.0\.0\.1:\d+\//);

    // The frame shows the preview's own rendering: no second render.
    const frame = page.frameLocator("#overlay iframe");
    await frame.locator("#graph svg g.node").first().waitFor({ timeout: TIMEOUT_MS });
    assert.equal(await frame.locator("#title").textContent(), "run1/pipe");

    await page.keyboard.press("Escape");
    await waitForNoElement(page, "overlay");
    assert.equal(new URL(page.url()).searchParams.get("pipeline"), null);

    await page.goBack();
    await page.waitForSelector("#overlay", { timeout: TIMEOUT_MS });
    await page.goForward();
    await waitForNoElement(page, "overlay");

    // The close link does the same as Escape and does not reopen through the entry below.
    await page.goBack();
    await page.waitForSelector("#overlay .closebtn", { timeout: TIMEOUT_MS });
    await page.click("#overlay .closebtn");
    await waitForNoElement(page, "overlay");
    assert.equal(new URL(page.url()).searchParams.get("pipeline"), null);
  });

  test("a graph named in the address opens as soon as it arrives", async (t) => {
    const { folder, viewer } = await startViewer(t, { "other.dot": chain("a", "b") });
    const page = await openViewerPage(t, viewer, "?pipeline=later.dot");
    await waitForEntry(page, "other.dot");
    await waitForMessage(page, "info", "Pipeline later.dot not found");
    assert.equal(await page.locator("#overlay").count(), 0);

    await folder.put("later.dot", chain("c", "d"));
    await page.waitForSelector("#overlay iframe", { timeout: TIMEOUT_MS });
    const src = new URL(await page.getAttribute("#overlay iframe", "src"), viewer.url);
    assert.equal(src.searchParams.get("title"), "later");
  });

  test("the overlay of a graph that does not render opens empty", async (t) => {
    const { viewer } = await startViewer(t, { "broken.dot": "not a graph" });
    const page = await openViewerPage(t, viewer, "?pipeline=broken.dot");
    await page.waitForSelector("#overlay iframe", { timeout: TIMEOUT_MS });
    const src = new URL(await page.getAttribute("#overlay iframe", "src"), viewer.url);
    assert.equal(src.searchParams.get("svg"), "");
    const frame = page.frameLocator("#overlay iframe");
    await frame.locator("#title").waitFor({ timeout: TIMEOUT_MS });
    assert.equal(await frame.locator("#graph *").count(), 0);
  });
});

describe("Dump button", () => {
  test("reaches a snapshot client as a Snapshot request and no viewer", async (t) => {
    const { viewer } = await startViewer(t, { "x.dot": chain("a", "b") });
    const page = await openViewerPage(t, viewer);
    // A graph arriving proves the page's connection is open.
    await waitForEntry(page, "x.dot");

    // Another page of the same origin listens on both routes.
    const listener = await openViewerPage(t, viewer, "overlay.html");
    await listener.evaluate((port) => {
      window.snapshotReceived = [];
      window.viewerReceived = [];
      const open = (path, sink) =>
        new Promise((resolve) => {
          const socket = new WebSocket(`ws://127.0.0.1:${port}${path}`);
          socket.onmessage = (event) => sink.push(event.data);
          socket.onopen = resolve;
        });
      return Promise.all([
        open("/snapshot/", window.snapshotReceived),
        open("/ws/", window.viewerReceived),
      ]);
    }, viewer.port);
    // The viewer connection's listing shows that it is registered.
    await listener.waitForFunction(() => window.viewerReceived.length > 0, null, { timeout: TIMEOUT_MS });

    await page.click("#dump-button");
    await listener.waitForFunction(() => window.snapshotReceived.length > 0, null, {
      timeout: TIMEOUT_MS,
    });
    assert.deepEqual(await listener.evaluate(() => window.snapshotReceived), ['{"type":"Snapshot"}']);
    const viewerTypes = await listener.evaluate(() =>
      window.viewerReceived.map((text) => JSON.parse(text).type),
    );
    assert.ok(!viewerTypes.includes("Snapshot"), JSON.stringify(viewerTypes));
  });
});
