// The page survives a restart of the viewer: it keeps its list while the server is away, then
// reconnects and rebuilds the list from the new listing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  DotFolder,
  Viewer,
  chain,
  launchBrowser,
  openPage,
  waitForMessage,
} from "./harness.mjs";

// The page retries every 10 seconds.
const RECONNECT_TIMEOUT_MS = 40000;

test("after the viewer restarts the page reconnects and lists the folder anew", async (t) => {
  const browser = await launchBrowser();
  const folder = await DotFolder.create();
  t.after(async () => {
    await browser.close();
    await folder.dispose();
  });
  await folder.put("keep.dot", chain("a", "b"));
  await folder.put("gone.dot", chain("c", "d"));
  let viewer = await Viewer.start(folder);
  t.after(() => viewer.stop());

  const page = await openPage(browser, viewer.url + "?pipeline=keep.dot");
  await page.waitForSelector("#overlay iframe", { timeout: RECONNECT_TIMEOUT_MS });
  await page.waitForFunction(() => document.getElementById("gone.dot"), null, {
    timeout: RECONNECT_TIMEOUT_MS,
  });

  const port = viewer.port;
  await viewer.stop();
  await waitForMessage(page, "log", "WebSocket disconnected");
  // While the server is away the list stays as it was.
  const ids = await page.evaluate(() =>
    Array.from(document.querySelectorAll(".pipelineDiv")).map((e) => e.id).sort(),
  );
  assert.deepEqual(ids, ["gone.dot", "keep.dot"]);

  // Changed while nobody watched: only the next listing can tell the page.
  await folder.remove("gone.dot");
  await writeFile(join(folder.path, "fresh.dot"), chain("e", "f"));
  viewer = await Viewer.start(folder, port);

  await page.waitForFunction(
    () => document.getElementById("fresh.dot") && !document.getElementById("gone.dot"),
    null,
    { timeout: RECONNECT_TIMEOUT_MS },
  );
  // The overlay went with the old list and came back with its entry.
  await page.waitForSelector("#overlay iframe", { timeout: RECONNECT_TIMEOUT_MS });
  assert.equal(new URL(page.url()).searchParams.get("pipeline"), "keep.dot");
  assert.deepEqual(browser.foreign, []);
});
