// Main page of the pipeline graph viewer: mirrors the server's list of graph files, renders each
// graph in the browser when it comes into view, and shows one graph full-window in an overlay.
//
// Everything that names a graph (file names, titles) comes from files on disk, so it is only ever
// inserted as text or used through getElementById: never parsed as HTML or as a selector.

const RECONNECT_DELAY_MS = 10000;
const SEARCH_THRESHOLD = 0.6;

let ws = null;

// Groups whose check box this page ticked by itself: it does so once per group, so a user who
// closes the only group keeps it closed.
const autoOpenedGroups = new WeakSet();

// One Graphviz renderer for the whole page: each instance() call instantiates the WebAssembly
// module anew, which is far too costly to do per preview.
let rendererPromise = null;

function renderer() {
  if (!rendererPromise) {
    // Through a promise, so that a missing library bundle is a rejected render and not an
    // exception that stops this module from loading.
    rendererPromise = Promise.resolve().then(() => window.instance()).catch((error) => {
      rendererPromise = null;
      throw error;
    });
  }
  return rendererPromise;
}

// Instantiating the renderer takes a while; start it with the page rather than at the first
// preview. A failure here is reported again by the first preview that needs it.
renderer().catch(() => {});

function pipelinesDiv() {
  return document.getElementById("pipelines");
}

function dotId(message) {
  return message.name;
}

function folderOf(name) {
  const parts = name.split("/");
  if (parts.length === 1) {
    return "/";
  }
  return "/" + parts.slice(0, -1).join("/") + "/";
}

function titleOf(name) {
  return name.replace(".dot", "");
}

// Preview rendering states: unset (not tried yet), "rendering", "rendered" and "failed". A failed
// preview is never tried again.
function renderState(img) {
  return img.dataset.renderState;
}

// Previews come within 100 pixels of the visible area here. They are rendered only once the
// page has been still for a moment: the listing after a (re)connection inserts hundreds of entries
// one by one at the top of their group, and an entry that is briefly in view before the next ones
// push it down must not cost a render. A steady stream of arrivals delays rendering by
// RENDER_MAX_WAIT_MS at most.
const RENDER_SETTLE_MS = 100;
const RENDER_MAX_WAIT_MS = 3000;
const nearView = new Set();
let renderTimer = null;
let renderWaitStart = 0;

function renderNearView() {
  renderTimer = null;
  for (const img of nearView) {
    previewObserver.unobserve(img);
    if (img.isConnected) {
      generateSvg(img);
    }
  }
  nearView.clear();
}

function scheduleRenders() {
  const now = performance.now();
  if (renderTimer === null) {
    renderWaitStart = now;
  } else {
    clearTimeout(renderTimer);
  }
  const delay = Math.min(RENDER_SETTLE_MS, Math.max(0, renderWaitStart + RENDER_MAX_WAIT_MS - now));
  renderTimer = setTimeout(renderNearView, delay);
}

const previewObserver = new IntersectionObserver(
  (entries) => {
    for (const entry of entries) {
      if (entry.isIntersecting) {
        nearView.add(entry.target);
      } else {
        nearView.delete(entry.target);
      }
    }
    if (nearView.size > 0 || renderTimer !== null) {
      scheduleRenders();
    }
  },
  { rootMargin: "100px" },
);

function releasePreview(img) {
  previewObserver.unobserve(img);
  nearView.delete(img);
  if (img.src && img.src.startsWith("blob:")) {
    URL.revokeObjectURL(img.src);
  }
}

function releaseEntries(root) {
  for (const img of root.querySelectorAll("img.preview")) {
    releasePreview(img);
  }
}

async function generateSvg(img) {
  if (img.getAttribute("src") || renderState(img)) {
    return;
  }
  img.dataset.renderState = "rendering";
  const content = img.dot_info.content;
  try {
    const viz = await renderer();
    const svg = viz.renderSVGElement(content);
    if (!img.isConnected) {
      // Removed while the renderer was being set up: an object URL now would never be released.
      delete img.dataset.renderState;
      return;
    }
    const text = new XMLSerializer().serializeToString(svg);
    img.src = URL.createObjectURL(new Blob([text], { type: "image/svg+xml" }));
    img.dataset.renderState = "rendered";
  } catch (error) {
    console.error(`Fail rendering SVG for '${content}' failed: ${error}`);
    img.dataset.renderState = "failed";
  }
}

function createFolderGroup(folder) {
  const group = document.createElement("div");
  group.id = "dir-" + folder;
  group.className = "wrap-collabsible";

  const toggle = document.createElement("input");
  toggle.type = "checkbox";
  toggle.id = "collapsible-" + folder;
  toggle.className = "toggle";

  const label = document.createElement("label");
  label.htmlFor = toggle.id;
  label.className = "lbl-toggle";
  label.textContent = folder;

  const content = document.createElement("div");
  content.id = "content-" + folder;
  content.className = "collapsible-content";

  group.append(toggle, label, content);
  pipelinesDiv().prepend(group);
  return content;
}

function createNewDotDiv(message) {
  const folder = folderOf(message.name);
  const container =
    document.getElementById("content-" + folder) ?? createFolderGroup(folder);

  const entry = document.createElement("div");
  entry.id = dotId(message);
  entry.className = "content-inner pipelineDiv";
  entry.setAttribute("data_score", "0");
  // A missing time sorts as the oldest instead of upsetting the order of the whole group.
  entry.setAttribute("creation_time", String(Number.parseInt(message.creation_time, 10) || 0));

  const heading = document.createElement("h2");
  const title = titleOf(message.name);
  heading.textContent = title;

  const img = document.createElement("img");
  img.alt = "image";
  img.className = "preview";
  img.loading = "lazy";
  img.dot_info = message;

  entry.append(heading, img);
  previewObserver.observe(img);

  entry.addEventListener("click", () => {
    createOverlayElement(img, title);
    setUrlVariable("pipeline", entry.id);
  });

  container.prepend(entry);
  updateSearch();
  updateFromUrl(false);
}

async function createOverlayElement(img, title) {
  if (document.getElementById("overlay") || renderState(img) === "rendering") {
    console.warn("Overlay already exists");
    return;
  }

  const overlay = document.createElement("div");
  overlay.id = "overlay";
  overlay.className = "overlay";
  pipelinesDiv().append(overlay);

  await generateSvg(img);
  if (!overlay.isConnected) {
    // Closed, or the list was rebuilt, while the preview was rendering.
    return;
  }

  const close = document.createElement("a");
  close.className = "closebtn";
  close.setAttribute("role", "button");
  close.textContent = "\u00d7";
  close.addEventListener("click", (event) => {
    event.stopPropagation();
    removePipelineOverlay();
  });

  const column = document.createElement("div");
  column.className = "overlay-content";

  const frame = document.createElement("iframe");
  frame.className = "internalframe";
  frame.loading = "lazy";
  // Both values are escaped: a title holding "&", "#" or "%" would otherwise change the
  // parameters the overlay page reads.
  const svgUrl = renderState(img) === "rendered" ? img.src : "";
  frame.src =
    "/overlay.html?svg=" + encodeURIComponent(svgUrl) + "&title=" + encodeURIComponent(title);
  // The overlay's keys (zoom, unhighlight) work at once, without a click into the graph first.
  frame.addEventListener("load", () => frame.contentWindow?.focus());

  column.append(frame);
  overlay.append(close, column);
}

function setUrlVariable(name, value) {
  const url = new URL(window.location.href);
  url.searchParams.set(name, value);
  window.history.pushState({}, "", url);
}

function unsetUrlVariable(name) {
  const url = new URL(window.location.href);
  url.searchParams.delete(name);
  window.history.pushState({}, "", url);
}

function entriesOf(container) {
  return Array.from(container.children).filter((child) =>
    child.classList.contains("pipelineDiv"),
  );
}

function showEntry(entry, score) {
  if (entry.style.display !== "") {
    entry.style.display = "";
  }
  if (entry.getAttribute("data_score") !== score) {
    entry.setAttribute("data_score", score);
  }
}

function updateSearch() {
  const groups = pipelinesDiv().querySelectorAll(":scope > .wrap-collabsible");
  if (groups.length === 1) {
    const toggle = groups[0].querySelector(":scope > input.toggle");
    if (toggle && !autoOpenedGroups.has(toggle)) {
      toggle.checked = true;
      autoOpenedGroups.add(toggle);
    }
  }

  const entries = Array.from(pipelinesDiv().querySelectorAll(".pipelineDiv"));
  const text = document.getElementById("search").value;

  if (text === "") {
    // Runs for every arriving graph, so only what changes is written.
    for (const entry of entries) {
      showEntry(entry, "0");
    }
    for (const container of pipelinesDiv().querySelectorAll(".collapsible-content")) {
      const current = entriesOf(container);
      const sorted = current
        .map((entry) => [parseInt(entry.getAttribute("creation_time"), 10), entry])
        .sort((a, b) => b[0] - a[0])
        .map(([, entry]) => entry);
      if (sorted.some((entry, i) => entry !== current[i])) {
        for (const entry of sorted) {
          container.append(entry);
        }
      }
    }
    return;
  }

  const items = entries.map((entry) => ({
    title: entry.querySelector("h2").textContent,
    entry,
  }));
  const fuse = new window.Fuse(items, {
    includeScore: true,
    threshold: SEARCH_THRESHOLD,
    keys: ["title"],
  });
  const matches = fuse.search(text);

  const scores = new Map(matches.map((match) => [match.item.entry, match.score]));
  for (const entry of entries) {
    if (!scores.has(entry) && entry.style.display !== "none") {
      entry.style.display = "none";
    }
  }
  matches.sort((a, b) => a.score - b.score);
  for (const match of matches) {
    const entry = match.item.entry;
    showEntry(entry, String(match.score));
    entry.parentElement.append(entry);
  }
}

function removeDot(message) {
  const entry = document.getElementById(dotId(message));
  if (!entry || !entry.classList.contains("pipelineDiv")) {
    console.error(`dot_div ${message.name} not found`);
    return;
  }
  const container = entry.parentElement;
  if (message.name.includes("/") && entriesOf(container).length === 1) {
    console.info(`Last element in folder, removing parent div for ${message.name}`);
    const group = container.parentElement;
    releaseEntries(group);
    group.remove();
  } else {
    console.info(`Removing dot_div ${message.name}`);
    releaseEntries(entry);
    entry.remove();
  }
  updateSearch();
}

function handleMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch (error) {
    console.error(`Error: ${error}`);
    throw error;
  }

  if (
    (message?.type === "NewDot" || message?.type === "DotRemoved") &&
    typeof message.name !== "string"
  ) {
    console.error(`Error: ${message.type} message without a name: ${text}`);
    return;
  }

  switch (message?.type) {
    case "NewDot":
      if (document.getElementById(dotId(message))) {
        console.warn(`Pipeline ${message.name} already exists`);
        return;
      }
      // createNewDotDiv brings the search and the order up to date itself.
      createNewDotDiv(message);
      break;
    case "DotRemoved":
      removeDot(message);
      break;
    default:
      console.warn(`Unknown message type: ${message?.type}`);
  }
}

export function connectWs() {
  const protocol = window.location.protocol === "https:" ? "wss:" : "ws:";
  const address = `${protocol}//${window.location.hostname}:${window.location.port}/ws/`;
  const socket = new WebSocket(address);
  ws = socket;

  socket.onopen = () => {
    // The server sends its whole listing on every connection, so the list starts over.
    const pipelines = pipelinesDiv();
    releaseEntries(pipelines);
    pipelines.replaceChildren();
  };

  socket.onmessage = (event) => handleMessage(event.data);

  socket.onclose = () => {
    console.log("WebSocket disconnected");
    if (ws === socket) {
      ws = null;
    }
    setTimeout(connectWs, RECONNECT_DELAY_MS);
  };
}

export function connectSearch() {
  document.getElementById("search").addEventListener("input", () => updateSearch());
}

export function removePipelineOverlay(noHistoryUpdate) {
  const overlay = document.getElementById("overlay");
  if (!overlay) {
    return;
  }
  overlay.remove();
  if (!noHistoryUpdate) {
    unsetUrlVariable("pipeline");
  }
  updateSearch();
}

export function updateFromUrl(noHistoryUpdate) {
  if (window.location.search) {
    const name = new URLSearchParams(window.location.search).get("pipeline");
    if (name === null) {
      return;
    }
    const entry = document.getElementById(name);
    if (!entry || !entry.classList.contains("pipelineDiv")) {
      console.info(`Pipeline ${name} not found`);
      return;
    }
    createOverlayElement(entry.querySelector("img.preview"), entry.querySelector("h2").textContent);
  } else {
    removePipelineOverlay(noHistoryUpdate);
  }
}

export function dumpPipelines() {
  if (ws && ws.readyState === WebSocket.OPEN) {
    ws.send(JSON.stringify({ type: "Snapshot" }));
  }
}
