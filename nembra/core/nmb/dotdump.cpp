/*
 * Turns a live bin into Graphviz dot text, returned as a string or written to a ".dot" file. The
 * public functions build a Writer for one run; it descends from the bin through its children,
 * drawing elements as clusters and pads as nodes, and calls itself again for nested bins. Nodes
 * and clusters go to one buffer and links to another, which is appended last. The small text
 * helpers prepare states, properties and caps for labels, according to the detail flags. Child
 * lists are copied with references under the owner's lock and drawn after it is released.
 */
#include <nmb/dotdump.h>
#include <nmb/typeregistration-private.h>
#include <nmb/caps.h>
#include <nmb/clocktime.h>
#include <nmb/ghostpad.h>
#include <nmb/init.h>
#include <nmb/paramspecs.h>
#include <nmb/proxypad.h>
#include <nmb/value.h>

#include <glib/gstdio.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

GType nmb_debug_graph_details_get_type (void)
{
  static const GFlagsValue values[] = {NMB_ENUM_VALUE (NMB_DEBUG_GRAPH_SHOW_MEDIA_TYPE, "media-type"),
                                       NMB_ENUM_VALUE (NMB_DEBUG_GRAPH_SHOW_CAPS_DETAILS, "caps-details"),
                                       NMB_ENUM_VALUE (NMB_DEBUG_GRAPH_SHOW_NON_DEFAULT_PARAMS, "non-default-params"),
                                       NMB_ENUM_VALUE (NMB_DEBUG_GRAPH_SHOW_STATES, "states"),
                                       NMB_ENUM_VALUE (NMB_DEBUG_GRAPH_SHOW_FULL_PARAMS, "full-params"),
                                       NMB_ENUM_VALUE (NMB_DEBUG_GRAPH_SHOW_ALL, "all"),
                                       {(guint)NMB_DEBUG_GRAPH_SHOW_VERBOSE, "NMB_DEBUG_GRAPH_SHOW_VERBOSE", "verbose"},
                                       NMB_ENUM_VALUES_END};
  // The id and the table are both static because the registered type outlives this call, and later
  // calls pass the same id slot again.
  static gsize id = 0;
  return nmb::priv::flags_type_once (id, "NmbDebugGraphDetails", values);
}

namespace {

// Subtracted from g_get_monotonic_time() for file name stamps, so it has to be a reading of that
// same clock, in microseconds.
gint64 start_time ()
{
  return _nmb_init_get_start_time ();
}

// Graphviz ids: letters, digits and "_" only, unique through the object's address.
std::string node_id (gpointer object, const gchar *name)
{
  // The name alone would not do, as many elements have a pad called "sink". A pad "my-pad" gives
  // "my_pad_" followed by its address; a null name gives "anon". Nodes and edges both build their
  // ids here, so the two always have to be given the same object and name.
  std::string id;
  for (const char *c = name ? name : "anon"; *c; ++c)
    id += g_ascii_isalnum (*c) ? *c : '_';
  char address[32];
  g_snprintf (address, sizeof address, "_%p", object);
  for (const char *c = address; *c; ++c)
    id += g_ascii_isalnum (*c) ? *c : '_';
  return id;
}

// Text inside a double-quoted dot label.
std::string escape (std::string_view text)
{
  // Meant for raw text only: a Graphviz escape such as "\n" or "\l" has to be added after this
  // step, or its backslash would be doubled and show up as text. A real line break becomes the two
  // characters "\n".
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

char state_icon (NmbState state)
{
  switch (state) {
    case NMB_STATE_VOID_PENDING:
      return '~';
    case NMB_STATE_NULL:
      return '0';
    case NMB_STATE_READY:
      return '-';
    case NMB_STATE_PAUSED:
      return '=';
    case NMB_STATE_PLAYING:
      return '>';
  }
  // Reached only by a value outside the enumeration; with no default case, the compiler can warn
  // when a new state is not handled above.
  return '?';
}

// A settled element shows one icon, such as "[=]" when paused. One on its way from paused to
// playing shows "[= -> >]".
std::string state_text (NmbElement *element)
{
  NmbState current, pending;
  // A zero timeout never blocks: dumping from a streaming thread must not wait for a state.
  nmb_element_get_state (element, &current, &pending, 0);
  std::string text = "[";
  text += state_icon (current);
  if (pending != NMB_STATE_VOID_PENDING) {
    text += " -> ";
    text += state_icon (pending);
  }
  return text + "]";
}

/* A location may carry a password ("http://user:pw@host/"): the user information of every
 * location in the text shows as "***". */
std::string without_user_information (std::string_view text)
{
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size ()) {
    std::size_t authority = text.find ("://", pos);
    if (authority == std::string_view::npos)
      break;
    authority += 3;
    std::size_t end = text.find_first_of ("/?# \t\"'", authority);
    if (end == std::string_view::npos)
      end = text.size ();
    out.append (text.substr (pos, authority - pos));
    // The last "@" counts, so a password that itself contains "@" is replaced as a whole.
    std::size_t at = text.substr (authority, end - authority).rfind ('@');
    if (at == std::string_view::npos) {
      out.append (text.substr (authority, end - authority));
    } else {
      out.append ("***");
      out.append (text.substr (authority + at, end - authority - at));
    }
    // The end lies beyond the old position, so each round moves forward and the loop ends.
    pos = end;
  }
  out.append (text.substr (pos));
  return out;
}

// Strings are copied as they stand, other types go through the serializer. When either gives null,
// as for a null string, GLib's debugging description of the value is used instead.
std::string value_text (const GValue *value)
{
  gchar *text = nullptr;
  if (G_VALUE_HOLDS_STRING (value))
    text = g_value_dup_string (value);
  else
    text = nmb_value_serialize (value);
  if (!text)
    text = g_strdup_value_contents (value);
  std::string out = text ? text : "";
  g_free (text);
  return out;
}

// Each entry starts with a "\n" escape, so the result can be appended directly to a label that
// already has text. Full-params mode lifts the default-value filter and the length limit, but
// unreadable and secret properties stay out in that mode too.
std::string params_text (GObject *object, NmbDebugGraphDetails details)
{
  std::string out;
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties (G_OBJECT_GET_CLASS (object), &n);
  for (guint i = 0; i < n; ++i) {
    GParamSpec *pspec = specs[i];
    std::string_view name = pspec->name;
    if (!(pspec->flags & G_PARAM_READABLE) || name == "name" || name == "parent")
      continue;
    if (nmb_param_spec_is_secret (pspec))
      continue;
    // Objects and boxed values have no useful text and may be costly to read.
    if (G_TYPE_IS_OBJECT (pspec->value_type) || G_TYPE_IS_INTERFACE (pspec->value_type) ||
        pspec->value_type == G_TYPE_POINTER ||
        (G_TYPE_FUNDAMENTAL (pspec->value_type) == G_TYPE_BOXED && pspec->value_type != NMB_TYPE_CAPS))
      continue;
    GValue value = G_VALUE_INIT;
    g_value_init (&value, pspec->value_type);
    g_object_get_property (object, pspec->name, &value);
    if (!(details & NMB_DEBUG_GRAPH_SHOW_FULL_PARAMS) && g_param_value_defaults (pspec, &value)) {
      g_value_unset (&value);
      continue;
    }
    // User information is replaced before the text is shortened: the other way round, the cut
    // could remove the "@" that marks it and leave the start of a password standing.
    std::string text = without_user_information (value_text (&value));
    g_value_unset (&value);
    // An 81-byte text becomes 77 bytes plus "...", 80 in all. Escaping comes after the cut, so
    // that a backslash is not parted from the character it protects.
    if (!(details & NMB_DEBUG_GRAPH_SHOW_FULL_PARAMS) && text.size () > 80)
      text = text.substr (0, 77) + "...";
    out += "\\n" + std::string (name) + "=" + escape (text);
  }
  g_free (specs);
  return out;
}

// Empty when the pad has no current caps, and the edge then gets no label. "\l" is Graphviz's line
// break for left-aligned text. With caps details, a line ends after each comma or semicolon.
std::string caps_label (NmbPad *pad, NmbDebugGraphDetails details)
{
  NmbCaps *caps = nmb_pad_get_current_caps (pad);
  if (!caps)
    return {};
  gchar *text = nmb_caps_to_string (caps);
  nmb_caps_unref (caps);
  std::string full = text ? text : "";
  g_free (text);
  if (details & NMB_DEBUG_GRAPH_SHOW_CAPS_DETAILS) {
    std::string out;
    // Escapes inside the loop rather than through escape(), which would also double the
    // backslashes of the "\l" breaks if run on the result.
    for (char c : full) {
      if (c == ',' || c == ';') {
        out += c;
        out += "\\l";
        continue;
      }
      if (c == '"' || c == '\\')
        out += '\\';
      out += c;
    }
    return out + "\\l";
  }
  // Media types only: the structure names.
  std::string out;
  // For "video/x-raw, width=320; audio/x-raw" the pieces are split at ";", stripped of leading
  // spaces and cut at the first comma, giving "video/x-raw\l" and "audio/x-raw\l".
  size_t start = 0;
  while (start < full.size ()) {
    size_t end = full.find (';', start);
    std::string piece = full.substr (start, end == std::string::npos ? std::string::npos : end - start);
    piece = piece.substr (piece.find_first_not_of (' ') == std::string::npos ? 0 : piece.find_first_not_of (' '));
    out += escape (piece.substr (0, piece.find (','))) + "\\l";
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return out;
}

// Calls f on a copy of the list. The references taken with the copy keep the children alive once
// the lock is released, and f runs without the lock, so it may call functions that take it; a
// GMutex is not recursive. The references are dropped at the end, so f needs its own to keep a
// child longer.
template <typename F>
void for_each_child (GList *list, GMutex *lock, F &&f)
{
  _nmb_mutex_lock (lock);
  GList *copy = g_list_copy_deep (
      list, [] (gconstpointer p, gpointer) -> gpointer { return g_object_ref (const_cast<gpointer> (p)); }, nullptr);
  _nmb_mutex_unlock (lock);
  for (GList *l = copy; l; l = l->next)
    f (l->data);
  g_list_free_full (copy, g_object_unref);
}

// Holds the text of one drawing. run() does not clear the buffers, so a Writer serves for a single
// run.
class Writer {
public:
  explicit Writer (NmbDebugGraphDetails details) : details_ (details) {}

  std::string run (NmbBin *bin)
  {
    out_ += "digraph pipeline {\n";
    out_ += "  rankdir=LR;\n  fontname=\"sans\";\n  fontsize=\"10\";\n  labelloc=t;\n";
    out_ += "  nodesep=.1;\n  ranksep=.2;\n";
    out_ += "  label=\"<" + std::string (G_OBJECT_TYPE_NAME (bin)) + ">\\n" +
            escape (NMB_OBJECT_NAME (bin) ? NMB_OBJECT_NAME (bin) : "") + state_suffix (NMB_ELEMENT (bin)) +
            params_suffix (G_OBJECT (bin)) + "\";\n";
    out_ += "  node [style=\"filled,rounded\", shape=box, fontsize=\"9\", fontname=\"sans\", margin=\"0,0\"];\n";
    out_ += "  edge [labelfontsize=\"6\", fontsize=\"9\", fontname=\"monospace\"];\n\n";
    children (bin, "  ");
    // The bin's own pads are drawn at the top level, outside any cluster, since the bin itself is
    // the whole graph here.
    for_each_child (NMB_ELEMENT (bin)->pads, NMB_OBJECT_GET_LOCK (bin), [&] (gpointer p) { pad (NMB_PAD (p), "  "); });
    // Edges come last and outside every cluster: Graphviz puts a node into the cluster where it is
    // mentioned, so an edge written inside one element would pull the other element's pad into it.
    out_ += edges_;
    out_ += "}\n";
    return out_;
  }

private:
  std::string state_suffix (NmbElement *element)
  {
    return (details_ & NMB_DEBUG_GRAPH_SHOW_STATES) ? "\\n" + state_text (element) : "";
  }

  std::string params_suffix (GObject *object)
  {
    return (details_ & (NMB_DEBUG_GRAPH_SHOW_NON_DEFAULT_PARAMS | NMB_DEBUG_GRAPH_SHOW_FULL_PARAMS))
               ? params_text (object, details_)
               : "";
  }

  // Writes the pad's node at once and queues its links in edges_. Source pads are red, sink pads
  // blue, others white; ghost pads have a dashed outline.
  void pad (NmbPad *pad, const std::string &indent)
  {
    const char *color = NMB_PAD_DIRECTION (pad) == NMB_PAD_SRC    ? "#ffaaaa"
                        : NMB_PAD_DIRECTION (pad) == NMB_PAD_SINK ? "#aaaaff"
                                                                  : "#ffffff";
    std::string style = NMB_IS_GHOST_PAD (pad) ? "filled,dashed" : "filled,solid";
    out_ += indent + node_id (pad, NMB_PAD_NAME (pad)) + " [color=black, fillcolor=\"" + color + "\", label=\"" +
            escape (NMB_PAD_NAME (pad) ? NMB_PAD_NAME (pad) : "") + "\", height=\"0.2\", style=\"" + style + "\"];\n";

    if (NMB_IS_GHOST_PAD (pad)) {
      // The internal side of a ghost pad links to its target inside the bin.
      if (NmbProxyPad *internal = nmb_proxy_pad_get_internal (NMB_PROXY_PAD (pad))) {
        if (NmbPad *target = nmb_pad_get_peer (NMB_PAD (internal))) {
          // Arrows follow the data: a sink ghost pad points to its target inside the bin, while
          // the target of a source ghost pad points to the ghost pad.
          bool out_going = NMB_PAD_DIRECTION (pad) == NMB_PAD_SINK;
          edges_ += "  " + node_id (out_going ? pad : target, NMB_PAD_NAME (out_going ? pad : target)) + " -> " +
                    node_id (out_going ? target : pad, NMB_PAD_NAME (out_going ? target : pad)) +
                    " [style=dashed, minlen=0]\n";
          g_object_unref (target);
        }
        g_object_unref (internal);
      }
    }
    // An ordinary link is written from its source side only, otherwise each would be drawn twice.
    if (NMB_PAD_DIRECTION (pad) != NMB_PAD_SRC)
      return;
    NmbPad *peer = nmb_pad_get_peer (pad);
    if (!peer)
      return;
    std::string label;
    if (details_ & (NMB_DEBUG_GRAPH_SHOW_MEDIA_TYPE | NMB_DEBUG_GRAPH_SHOW_CAPS_DETAILS))
      label = caps_label (pad, details_);
    edges_ += "  " + node_id (pad, NMB_PAD_NAME (pad)) + " -> " + node_id (peer, NMB_PAD_NAME (peer));
    edges_ += label.empty () ? "\n" : " [label=\"" + label + "\"]\n";
    g_object_unref (peer);
  }

  // Draws one element as a cluster, with its sink pads and source pads in separate invisible inner
  // clusters. For a bin it goes on into the children, which calls this method again for each of
  // them.
  void element (NmbElement *element, const std::string &indent)
  {
    std::string id = node_id (element, NMB_OBJECT_NAME (element));
    // Graphviz draws a subgraph as a box only when its name starts with "cluster".
    out_ += indent + "subgraph cluster_" + id + " {\n";
    std::string in = indent + "  ";
    out_ += in + "fontname=\"sans\";\n" + in + "fontsize=\"8\";\n" + in + "style=\"filled,rounded\";\n";
    out_ += in + "color=black;\n";
    out_ += in + "label=\"" + std::string (G_OBJECT_TYPE_NAME (element)) + "\\n" +
            escape (NMB_OBJECT_NAME (element) ? NMB_OBJECT_NAME (element) : "") + state_suffix (element) +
            params_suffix (G_OBJECT (element)) + "\";\n";
    bool any_pad = false;
    for (auto direction : {NMB_PAD_SINK, NMB_PAD_SRC}) {
      std::string side = direction == NMB_PAD_SINK ? "sink" : "src";
      bool opened = false;
      for_each_child (element->pads, NMB_OBJECT_GET_LOCK (element), [&] (gpointer p) {
        auto *pd = NMB_PAD (p);
        if (NMB_PAD_DIRECTION (pd) != direction)
          return;
        // Opened at the first pad of this direction, so a side without pads leaves no empty
        // cluster behind.
        if (!opened) {
          out_ += in + "subgraph cluster_" + id + "_" + side + " {\n" + in + "  label=\"\";\n" + in +
                  "  style=\"invis\";\n";
          opened = true;
        }
        pad (pd, in + "  ");
        any_pad = true;
      });
      if (opened)
        out_ += in + "}\n";
    }
    // Graphviz does not draw a cluster without nodes, so an element without pads gets an invisible
    // one.
    if (!any_pad)
      out_ += in + id + "_empty [label=\"\", style=invis];\n";
    if (NMB_IS_BIN (element)) {
      out_ += in + "fillcolor=\"#ffffff\";\n";
      children (NMB_BIN (element), in);
    } else {
      // The sink test comes first, so an element flagged as both sink and source gets the sink
      // colour. The colours match those of the pads.
      const char *fill = NMB_ELEMENT_IS_SINK (element)     ? "#aaaaff"
                         : NMB_ELEMENT_IS_SOURCE (element) ? "#ffaaaa"
                                                           : "#aaffaa";
      out_ += in + "fillcolor=\"" + fill + "\";\n";
    }
    out_ += indent + "}\n\n";
  }

  void children (NmbBin *bin, const std::string &indent)
  {
    // `children` is newest first; the picture follows the order elements were added in.
    std::vector<NmbElement *> list;
    // Inserting at the front reverses the list. The extra reference is needed because
    // for_each_child drops its own on return, before the elements are drawn; it is released after
    // each drawing.
    for_each_child (bin->children, NMB_OBJECT_GET_LOCK (bin),
                    [&] (gpointer e) { list.insert (list.begin (), NMB_ELEMENT (g_object_ref (e))); });
    for (auto *child : list) {
      element (child, indent);
      g_object_unref (child);
    }
  }

  NmbDebugGraphDetails details_;
  std::string out_;
  std::string edges_;
};

// Does nothing when the folder variable is unset or empty or the name is empty, and tests this
// before the drawing work. Failures to create, write or rename the file are silent.
void write_file (NmbBin *bin, NmbDebugGraphDetails details, const std::string &name)
{
  const gchar *dir = g_getenv ("NMB_DEBUG_DUMP_DOT_DIR");
  if (!dir || !*dir || name.empty ())
    return;
  std::string data = Writer (details).run (bin);
  std::string final_path = std::string (dir) + G_DIR_SEPARATOR_S + name + ".dot";
  // The temporary name is hidden and does not end in ".dot": watchers of the folder see only
  // the finished file, when it is renamed into place.
  std::string tmp_template = std::string (dir) + G_DIR_SEPARATOR_S + "." + name + ".dot.XXXXXX";
  // g_mkstemp overwrites the X characters in place, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> tmp_path (tmp_template.begin (), tmp_template.end ());
  tmp_path.push_back ('\0');
  int fd = g_mkstemp (tmp_path.data ());
  if (fd < 0)
    return;
  FILE *out = fdopen (fd, "w");
  if (!out) {
    // When fdopen fails, the descriptor still belongs to this function; after success, fclose
    // closes it.
    close (fd);
    g_unlink (tmp_path.data ());
    return;
  }
  bool ok = fwrite (data.data (), 1, data.size (), out) == data.size ();
  // fclose stands first so that it runs even after a short write. Its result matters too, because
  // buffered data may not reach the disk until then.
  ok = (fclose (out) == 0) && ok;
  if (!ok || g_rename (tmp_path.data (), final_path.c_str ()) != 0)
    g_unlink (tmp_path.data ());
}

} // namespace

// Needs no dump folder. The caller frees the returned string with g_free.
gchar *nmb_debug_bin_to_dot_data (NmbBin *bin, NmbDebugGraphDetails details)
{
  g_return_val_if_fail (NMB_IS_BIN (bin), nullptr);
  return g_strdup (Writer (details).run (bin).c_str ());
}

// Writes to the folder named by NMB_DEBUG_DUMP_DOT_DIR; "play" becomes "play.dot" there and
// replaces an earlier dump of that name.
void nmb_debug_bin_to_dot_file (NmbBin *bin, NmbDebugGraphDetails details, const gchar *file_name)
{
  g_return_if_fail (NMB_IS_BIN (bin));
  g_return_if_fail (file_name != nullptr);
  write_file (bin, details, file_name);
}

void nmb_debug_bin_to_dot_file_with_ts (NmbBin *bin, NmbDebugGraphDetails details, const gchar *file_name)
{
  g_return_if_fail (NMB_IS_BIN (bin));
  g_return_if_fail (file_name != nullptr);
  // Microseconds to nanoseconds: 1.5 seconds after the start, 1500000 becomes 1500000000. The time
  // goes in front of the name, so repeated dumps under one name get separate files.
  NmbClockTime elapsed = (NmbClockTime)(g_get_monotonic_time () - start_time ()) * 1000;
  gchar *name = g_strdup_printf (NMB_TIME_FORMAT "-%s", NMB_TIME_ARGS (elapsed), file_name);
  write_file (bin, details, name);
  g_free (name);
}
