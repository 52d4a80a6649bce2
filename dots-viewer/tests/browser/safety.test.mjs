// Names and graphs come from files on disk: the pages must show them as text and never let them
// run anything, and must load nothing from outside the viewer.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { DotFolder, TIMEOUT_MS, Viewer, launchBrowser, openPage } from "./harness.mjs";

const MARKUP_NAME = "<img src=x onerror=window.__pwned=1 id=injected>.dot";
const MARKUP_TITLE = "<img src=x onerror=window.__pwned=1 id=injected>";
// A graph whose node links to script: the overlay must drop the link.
const LINKED_GRAPH = `digraph { a [URL="javascript:window.__pwned=1" tooltip="<b id=tip>tip</b>"]; a -> b; }\n`;

let browser;
let folder;
let viewer;

before(async () => {
  browser = await launchBrowser();
  folder = await DotFolder.create();
  await folder.put(MARKUP_NAME, "digraph { x -> y; }\n");
  await folder.put("linked.dot", LINKED_GRAPH);
  viewer = await Viewer.start(folder);
});

after(async () => {
  await viewer?.stop();
  await folder?.dispose();
  await browser?.close();
});

test("a name holding markup shows literally in the list and the overlay and creates no element", async (t) => {
  const page = await openPage(browser, viewer.url + "?pipeline=" + encodeURIComponent(MARKUP_NAME));
  t.after(() => page.close());
  await page.waitForFunction((name) => document.getElementById(name), MARKUP_NAME, {
    timeout: TIMEOUT_MS,
  });
  const heading = await page.evaluate(
    (name) => document.getElementById(name).querySelector("h2").textContent,
    MARKUP_NAME,
  );
  assert.equal(heading, MARKUP_TITLE);

  const frameElement = await page.waitForSelector("#overlay iframe", { timeout: TIMEOUT_MS });
  const frame = await frameElement.contentFrame();
  await frame.waitForSelector("#graph svg", { timeout: TIMEOUT_MS });
  assert.equal(await frame.locator("#title").textContent(), MARKUP_TITLE);

  for (const context of [page, frame]) {
    const state = await context.evaluate(() => ({
      injected: document.getElementById("injected") !== null,
      images: document.querySelectorAll("img:not(.preview)").length,
      pwned: window.__pwned === 1,
    }));
    assert.deepEqual(state, { injected: false, images: 0, pwned: false });
  }
  assert.deepEqual(browser.foreign, []);
});

test("the overlay drops script links and shows tooltips as text", async (t) => {
  const page = await openPage(browser, viewer.url + "?pipeline=linked.dot");
  t.after(() => page.close());
  const frameElement = await page.waitForSelector("#overlay iframe", { timeout: TIMEOUT_MS });
  const frame = await frameElement.contentFrame();
  await frame.waitForFunction(() => window.jQuery?.("#graph").data("graphviz.svg")?.svg, null, {
    timeout: TIMEOUT_MS,
  });

  const links = await frame.evaluate(() =>
    Array.from(document.querySelectorAll("#graph svg a")).map((a) =>
      a.getAttribute("href") ?? a.getAttributeNS("http://www.w3.org/1999/xlink", "href"),
    ),
  );
  assert.ok(links.length > 0, "the graph has its node link");
  assert.deepEqual(links.filter((href) => href !== null), []);

  await frame
    .locator("#graph svg g.node")
    .filter({ has: frame.locator("title", { hasText: /^a$/ }) })
    .click();
  await frame.waitForSelector(".tooltip", { timeout: TIMEOUT_MS });
  assert.equal(await frame.locator(".tooltip-inner").textContent(), "<b id=tip>tip</b>");
  const state = await frame.evaluate(() => ({
    tip: document.getElementById("tip") !== null,
    pwned: window.__pwned === 1,
  }));
  assert.deepEqual(state, { tip: false, pwned: false });
});
