// Shared fixture of the page's browser tests: the real viewer binary on a free port of 127.0.0.1
// watching a temporary folder, and headless Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, rm, writeFile, rename, unlink } from "node:fs/promises";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { chromium } from "playwright-core";

export const VIEWER = process.env.NMB_DOTS_VIEWER;
const CHROMIUM = process.env.NMB_CHROMIUM ?? "/usr/bin/chromium";

// Generous bounds for slow, busy CI machines; every wait ends as soon as its condition holds.
export const TIMEOUT_MS = 30000;

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

export async function waitUntil(condition, what, timeoutMs = TIMEOUT_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) {
      return;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// A temporary folder the viewer watches. Graph files arrive as the framework writes them: under
// a temporary name, then renamed into place, since only renames are announced.
export class DotFolder {
  static async create() {
    const folder = new DotFolder();
    folder.path = await mkdtemp(join(tmpdir(), "nmb-dots-page-"));
    return folder;
  }

  async put(name, content) {
    const target = join(this.path, name);
    await mkdir(dirname(target), { recursive: true });
    const temporary = target + ".part";
    await writeFile(temporary, content);
    await rename(temporary, target);
  }

  async remove(name) {
    await unlink(join(this.path, name));
  }

  async dispose() {
    await rm(this.path, { recursive: true, force: true });
  }
}

export class Viewer {
  static async start(folder, port) {
    if (!VIEWER) {
      throw new Error("NMB_DOTS_VIEWER must name the nmb-dots-viewer binary");
    }
    const viewer = new Viewer();
    viewer.port = port ?? (await freePort());
    viewer.output = "";
    viewer.exited = false;
    viewer.child = spawn(VIEWER, ["-a", "127.0.0.1", "-p", String(viewer.port), "-d", folder.path], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? "detect_leaks=0" },
    });
    for (const stream of [viewer.child.stdout, viewer.child.stderr]) {
      stream.on("data", (data) => {
        viewer.output += data;
      });
    }
    // A test runner that stops early must not leave a viewer behind holding its port.
    const killOnExit = () => viewer.child.kill("SIGKILL");
    process.on("exit", killOnExit);
    viewer.child.on("exit", () => {
      viewer.exited = true;
      process.off("exit", killOnExit);
    });
    await waitUntil(
      async () => {
        if (viewer.exited) {
          throw new Error(`viewer exited early:\n${viewer.output}`);
        }
        return canConnect(viewer.port);
      },
      `the viewer to listen on port ${viewer.port}`,
    );
    return viewer;
  }

  get url() {
    return `http://127.0.0.1:${this.port}/`;
  }

  async stop() {
    if (this.exited) {
      return;
    }
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGINT");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }
}

export async function launchBrowser() {
  const profile = await mkdtemp(join(tmpdir(), "nmb-dots-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
    acceptDownloads: true,
  });
  // Nothing may be loaded from anywhere but the viewer itself.
  const foreign = [];
  await context.route(
    (url) => url.hostname !== "127.0.0.1" && url.protocol !== "blob:" && url.protocol !== "data:",
    (route) => {
      foreign.push(route.request().url());
      return route.abort();
    },
  );
  return {
    context,
    foreign,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// A page with its console messages recorded as { type, text }.
export async function openPage(browser, address) {
  const page = await browser.context.newPage();
  const messages = [];
  page.on("console", (message) => messages.push({ type: message.type(), text: message.text() }));
  page.on("pageerror", (error) => messages.push({ type: "pageerror", text: String(error) }));
  page.messages = messages;
  if (address) {
    await page.goto(address);
  }
  return page;
}

export function hasMessage(page, type, text) {
  return page.messages.some((m) => m.type === type && m.text.includes(text));
}

export async function waitForMessage(page, type, text) {
  await waitUntil(() => hasMessage(page, type, text), `console ${type} "${text}"`);
}

// Small, valid graphs.
export function chain(...nodes) {
  return `digraph G {\n  ${nodes.map((n) => `"${n}"`).join(" -> ")};\n}\n`;
}
