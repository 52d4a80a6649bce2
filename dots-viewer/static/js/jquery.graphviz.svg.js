/*
 * jquery.graphviz.svg: makes an SVG drawn by Graphviz explorable in the page.
 *
 *   $("#graph").graphviz({ url: address, ready: function () { ... } });
 *
 * The SVG at `url` is fetched as an XML document and its root svg element placed in the
 * container. The plug-in then knows the graph's nodes and edges by name (an edge "a->b" joins the
 * nodes named a and b), can follow edges in either direction, highlight a set of nodes and edges by
 * dimming everything else toward the container's background colour, bring elements to the front,
 * and zoom, keeping the point under the mouse pointer in place. `ready` runs with the plug-in
 * instance as `this` once the SVG is in place; the instance is also kept as the container's
 * "graphviz.svg" data.
 *
 * The SVG comes from files on disk, so what reaches the live document is cleaned first: no
 * scripts, no event-handler attributes, no javascript: links.
 */
(function ($) {
  "use strict";

  const SVG_NS = "http://www.w3.org/2000/svg";
  const XLINK_NS = "http://www.w3.org/1999/xlink";
  const DATA_KEY = "graphviz.svg";
  const SHAPES = "polygon, ellipse, path, polyline, circle, rect, line, text";
  const COLOR_ATTRIBUTES = ["fill", "stroke"];
  // How far, from 0 to 1, the colours of what is not highlighted move toward the background.
  const DIM_AMOUNT = 0.9;
  const MIN_ZOOM = 100;
  const UNSAFE_ELEMENTS = "script, foreignObject, iframe, object, embed, animate, animateMotion, animateTransform, set, handler, listener";

  function parseLength(text) {
    const value = parseFloat(text);
    return Number.isFinite(value) ? value : 0;
  }

  function isUnsafeLink(value) {
    // Browsers ignore blanks and control characters inside a scheme name.
    // eslint-disable-next-line no-control-regex
    const compact = String(value).replace(/[\u0000-\u0020]/g, "").toLowerCase();
    return compact.startsWith("javascript:") || compact.startsWith("data:text/html") ||
      compact.startsWith("vbscript:");
  }

  function sanitize(root) {
    for (const element of Array.from(root.querySelectorAll(UNSAFE_ELEMENTS))) {
      element.remove();
    }
    for (const element of [root, ...root.querySelectorAll("*")]) {
      for (const attribute of Array.from(element.attributes)) {
        const name = attribute.localName.toLowerCase();
        if (name.startsWith("on") ||
            ((name === "href" || name === "src" || name === "action") && isUnsafeLink(attribute.value))) {
          element.removeAttributeNode(attribute);
        }
      }
    }
  }

  function titleOf(element) {
    const title = Array.from(element.children).find((child) => child.localName === "title");
    return title ? title.textContent : "";
  }

  function elementOf(item) {
    return item && item.jquery ? item[0] : item;
  }

  class GraphvizSvg {
    constructor(element, options) {
      this.$element = $(element);
      this.options = $.extend(true, {}, GraphvizSvg.DEFAULTS, options);
      this.zoom = { percentage: MIN_ZOOM };
      this.svg = null;
      this._nodes = [];
      this._edges = [];
      this._nodesByName = new Map();
      this._edgesByName = new Map();
      this._outgoing = new Map();
      this._incoming = new Map();
      this._colors = new Map();
      this._pointer = null;

      $(document).on("mousemove." + DATA_KEY, (event) => {
        this._pointer = { x: event.clientX, y: event.clientY };
      });

      if (this.options.zoom) {
        this.$element.on("mousewheel." + DATA_KEY, (event) => this._onWheel(event));
      }

      if (this.options.url) {
        this.load(this.options.url);
      }
    }

    async load(url) {
      let root;
      try {
        const response = await fetch(url);
        if (!response.ok) {
          throw new Error(`${url}: HTTP status ${response.status}`);
        }
        const text = await response.text();
        const doc = new DOMParser().parseFromString(text, "image/svg+xml");
        root = doc.documentElement;
        if (!root || root.namespaceURI !== SVG_NS || root.localName !== "svg" ||
            doc.getElementsByTagName("parsererror").length > 0) {
          throw new Error(`${url} holds no svg element`);
        }
      } catch (error) {
        // The container stays empty; the page has nothing better to show.
        console.debug(`graphviz.svg: ${error}`);
        return;
      }

      sanitize(root);
      const svg = document.importNode(root, true);
      this.$element.empty().append(svg);
      this._setup(svg);
      if (typeof this.options.ready === "function") {
        this.options.ready.call(this);
      }
    }

    _setup(svg) {
      this.svg = svg;
      svg.style.display = "block";

      for (const group of svg.querySelectorAll("g.node")) {
        const name = titleOf(group);
        $(group).data("name", name);
        this._nodes.push(group);
        this._nodesByName.set(name, group);
      }

      for (const group of svg.querySelectorAll("g.edge")) {
        const name = titleOf(group);
        $(group).data("name", name);
        this._edges.push(group);
        this._edgesByName.set(name, group);
        const ends = this._edgeEnds(name);
        if (ends) {
          const [tail, head] = ends;
          this._link(this._outgoing, tail, head, group);
          this._link(this._incoming, head, tail, group);
        }
      }

      for (const element of [...this._nodes, ...this._edges]) {
        for (const shape of element.querySelectorAll(SHAPES)) {
          const computed = window.getComputedStyle(shape);
          const record = {};
          for (const attribute of COLOR_ATTRIBUTES) {
            record[attribute] = {
              original: shape.getAttribute(attribute),
              shown: computed.getPropertyValue(attribute),
            };
          }
          this._colors.set(shape, record);
        }
      }

      this._shrinkNodes();
      this._setupTooltips();
      this._setSize(this.zoom.percentage);
    }

    _link(map, from, to, edge) {
      if (!map.has(from)) {
        map.set(from, []);
      }
      map.get(from).push({ node: to, edge });
    }

    // Works out which two nodes an edge title joins. Node names may themselves hold "->" or ":",
    // so every split is tried against the known names, with and without a port suffix.
    _edgeEnds(title) {
      const resolve = (text) => {
        if (this._nodesByName.has(text)) {
          return text;
        }
        for (let i = text.lastIndexOf(":"); i > 0; i = text.lastIndexOf(":", i - 1)) {
          const candidate = text.slice(0, i);
          if (this._nodesByName.has(candidate)) {
            return candidate;
          }
        }
        return null;
      };
      for (const separator of ["->", "--"]) {
        for (let i = title.indexOf(separator); i >= 0; i = title.indexOf(separator, i + 1)) {
          const tail = resolve(title.slice(0, i));
          const head = resolve(title.slice(i + separator.length));
          if (tail !== null && head !== null) {
            return [tail, head];
          }
        }
      }
      return null;
    }

    // Shrinks each node's outline slightly so that edge ends and neighbouring shapes do not sit
    // exactly on it, which keeps clicks on the node's own area.
    _shrinkNodes() {
      const amount = parseLength(this.options.shrink);
      if (amount <= 0) {
        return;
      }
      for (const node of this._nodes) {
        const shape = node.querySelector("polygon, ellipse");
        if (!shape) {
          continue;
        }
        if (shape.localName === "ellipse") {
          for (const radius of ["rx", "ry"]) {
            const value = parseLength(shape.getAttribute(radius));
            shape.setAttribute(radius, String(Math.max(0, value - amount)));
          }
          continue;
        }
        const points = (shape.getAttribute("points") || "")
          .trim()
          .split(/\s+/)
          .map((pair) => pair.split(",").map(Number))
          .filter((pair) => pair.length === 2 && pair.every(Number.isFinite));
        if (points.length === 0) {
          continue;
        }
        const cx = points.reduce((sum, p) => sum + p[0], 0) / points.length;
        const cy = points.reduce((sum, p) => sum + p[1], 0) / points.length;
        const shrunk = points.map(([x, y]) => {
          const dx = x - cx;
          const dy = y - cy;
          const length = Math.hypot(dx, dy);
          if (length <= amount) {
            return [x, y];
          }
          const factor = (length - amount) / length;
          return [cx + dx * factor, cy + dy * factor];
        });
        shape.setAttribute("points", shrunk.map((p) => p.join(",")).join(" "));
      }
    }

    _setupTooltips() {
      const options = this.options.tooltips;
      if (!options || typeof $.fn.tooltip !== "function") {
        return;
      }
      for (const element of [...this._nodes, ...this._edges]) {
        for (const link of element.querySelectorAll("a")) {
          const title = link.getAttributeNS(XLINK_NS, "title") || link.getAttribute("title");
          if (!title) {
            continue;
          }
          // Bootstrap would otherwise read and clear the title attribute itself.
          link.removeAttributeNS(XLINK_NS, "title");
          link.removeAttribute("title");
          $(link).tooltip({
            container: "body",
            placement: options.placement,
            trigger: options.trigger,
            html: false,
            title,
          });
          link.classList.add("graphviz-tooltip");
        }
      }
    }

    _tooltipsOf(elements) {
      return $(elements).find("a.graphviz-tooltip");
    }

    _backgroundColor() {
      for (let element = this.$element[0]; element; element = element.parentElement) {
        const color = $.Color(window.getComputedStyle(element).backgroundColor);
        if (color.alpha() > 0) {
          return color;
        }
      }
      return $.Color("white");
    }

    _restore(element) {
      for (const shape of element.querySelectorAll(SHAPES)) {
        const record = this._colors.get(shape);
        if (!record) {
          continue;
        }
        for (const attribute of COLOR_ATTRIBUTES) {
          const original = record[attribute].original;
          if (original === null) {
            shape.removeAttribute(attribute);
          } else {
            shape.setAttribute(attribute, original);
          }
        }
      }
    }

    _dim(element, background) {
      for (const shape of element.querySelectorAll(SHAPES)) {
        const record = this._colors.get(shape);
        if (!record) {
          continue;
        }
        for (const attribute of COLOR_ATTRIBUTES) {
          const shown = record[attribute].shown;
          if (!shown || shown === "none") {
            continue;
          }
          const color = $.Color(shown);
          if (color.alpha() === 0) {
            continue;
          }
          shape.setAttribute(attribute, color.transition(background, DIM_AMOUNT).toRgbaString());
        }
      }
    }

    nodes() {
      return $(this._nodes);
    }

    edges() {
      return $(this._edges);
    }

    nodeByName(name) {
      return $(this._nodesByName.get(name) || []);
    }

    edgeByName(name) {
      return $(this._edgesByName.get(name) || []);
    }

    _linked(node, includeEdges, adjacency) {
      const start = $(elementOf(node)).data("name");
      const result = [];
      if (start === undefined) {
        return $(result);
      }
      const seen = new Set([start]);
      const queue = [start];
      while (queue.length > 0) {
        const current = queue.shift();
        for (const { node: next, edge } of adjacency.get(current) || []) {
          if (includeEdges) {
            result.push(edge);
          }
          if (!seen.has(next)) {
            seen.add(next);
            result.push(this._nodesByName.get(next));
            queue.push(next);
          }
        }
      }
      return $($.uniqueSort(result));
    }

    // Every node reachable along the edges that leave `node`, transitively.
    linkedFrom(node, includeEdges) {
      return this._linked(node, includeEdges, this._outgoing);
    }

    // Every node from which `node` can be reached, transitively.
    linkedTo(node, includeEdges) {
      return this._linked(node, includeEdges, this._incoming);
    }

    // With a set: dims every other node and edge and keeps the set's colours. Without: restores
    // every colour and hides the tooltips.
    highlight($set, tooltips) {
      const everything = [...this._nodes, ...this._edges];
      if (!$set) {
        this._tooltipsOf(everything).tooltip("hide");
        for (const element of everything) {
          this._restore(element);
        }
        return;
      }
      const keep = new Set($($set).toArray());
      const shown = tooltips ? this._tooltipsOf(Array.from(keep)) : $();
      // A tooltip hidden and shown again at once would be detached by the end of its hiding
      // animation, so the ones that stay are left alone.
      this._tooltipsOf(everything).not(shown).tooltip("hide");
      const background = this._backgroundColor();
      for (const element of everything) {
        this._restore(element);
        if (!keep.has(element)) {
          this._dim(element, background);
        }
      }
      shown.tooltip("show");
    }

    // Later siblings are painted over earlier ones, so moving to the end brings to the front.
    bringToFront($set) {
      $($set).each((_, element) => {
        element.parentNode.appendChild(element);
      });
    }

    _setSize(percentage) {
      this.svg.setAttribute("width", `${percentage}%`);
      this.svg.setAttribute("height", `${percentage}%`);
      this.zoom.percentage = percentage;
    }

    // Sets the SVG's width and height to `percentage` of the container, keeping the graph point
    // under the mouse pointer (or the container's centre) where it is on the screen.
    scaleInView(percentage) {
      if (!this.svg || !Number.isFinite(percentage) || percentage <= 0) {
        return;
      }
      const container = this.$element[0];
      const box = container.getBoundingClientRect();
      let x = box.width / 2;
      let y = box.height / 2;
      if (this._pointer) {
        const px = this._pointer.x - box.left;
        const py = this._pointer.y - box.top;
        if (px >= 0 && py >= 0 && px <= box.width && py <= box.height) {
          x = px;
          y = py;
        }
      }
      const before = this.svg.getBoundingClientRect();
      const fx = before.width > 0 ? (container.scrollLeft + x) / before.width : 0;
      const fy = before.height > 0 ? (container.scrollTop + y) / before.height : 0;

      this._setSize(percentage);

      const after = this.svg.getBoundingClientRect();
      container.scrollLeft = fx * after.width - x;
      container.scrollTop = fy * after.height - y;
    }

    _onWheel(event) {
      if (!event.ctrlKey || !this.svg) {
        return;
      }
      event.preventDefault();
      this._pointer = { x: event.clientX, y: event.clientY };
      // With Shift held the browser turns the vertical wheel into a horizontal one.
      const delta = event.deltaY !== 0 ? event.deltaY : -event.deltaX;
      const percentage = Math.max(MIN_ZOOM, this.zoom.percentage + delta * event.deltaFactor);
      this.scaleInView(percentage);
    }

    destroy() {
      $(document).off("." + DATA_KEY);
      this.$element.off("." + DATA_KEY).removeData(DATA_KEY).empty();
    }
  }

  GraphvizSvg.DEFAULTS = {
    url: null,
    ready: null,
    shrink: "0.10pt",
    zoom: true,
    // Tooltips of titled links show with the highlighted set only: bringing a set to the front
    // moves elements under the pointer, which would make hover tooltips come and go at random.
    tooltips: {
      placement: "auto left",
      trigger: "manual",
    },
  };

  $.fn.graphviz = function (option, ...args) {
    let result;
    this.each(function () {
      let instance = $(this).data(DATA_KEY);
      if (!instance) {
        instance = new GraphvizSvg(this, typeof option === "object" ? option : {});
        $(this).data(DATA_KEY, instance);
      }
      if (typeof option === "string" && result === undefined) {
        result = instance[option](...args);
      }
    });
    return result === undefined ? this : result;
  };
  $.fn.graphviz.Constructor = GraphvizSvg;
})(jQuery);
