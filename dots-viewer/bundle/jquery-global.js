// Bootstrap's scripts look jQuery up on the window when they are evaluated, so the global must
// exist before they are imported; this module is imported first for that reason.
import jQuery from "jquery";

window.jQuery = jQuery;
window.$ = jQuery;
