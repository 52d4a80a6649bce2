// Library bundle served to the viewer pages as dist/bundle.js. It defines the globals the pages
// rely on: $ and jQuery (with colour animation and wheel events), Bootstrap's scripts, Fuse,
// viz and instance (the Graphviz renderer), and drag-scrolling of ".dragscroll" elements.
import "./jquery-global.js";
import "jquery-color";
import mousewheel from "jquery-mousewheel";
import "bootstrap/dist/js/bootstrap.js";
import Fuse from "fuse.js";
import * as viz from "@viz-js/viz";
import dragscroll from "dragscroll";

mousewheel(window.jQuery);

window.Fuse = Fuse;
window.viz = viz;
window.instance = viz.instance;
window.dragscroll = dragscroll;
