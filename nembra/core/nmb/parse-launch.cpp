/*
 * Turns a textual pipeline description into linked elements. The lexer cuts the text into tokens;
 * parse_scope, which recurses for each bracketed bin, creates elements, sets properties and only
 * records links. After the top level is parsed, finish settles the container and then makes the
 * links, because a reference may name an element created later and the choice between a direct
 * link and ghost pads depends on the parents. Recoverable errors are kept while the work goes on,
 * whereas syntax errors and empty bins are thrown and end the build.
 */
#include <nmb/parse-launch.h>
#include <nmb/bin.h>
#include <nmb/caps.h>
#include <nmb/elementfactory.h>
#include <nmb/error.h>
#include <nmb/ghostpad.h>
#include <nmb/pipeline.h>
#include <nmb/pad.h>
#include <nmb/value.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Collects the factory names that could not be made, in the order met. Nothing here clears or
// deduplicates it, so a context used for two descriptions holds the names of both, and an element
// named twice is listed twice.
struct _NmbParseContext {
  std::vector<std::string> missing;
};

NmbParseContext *nmb_parse_context_new (void)
{
  return new NmbParseContext ();
}

void nmb_parse_context_free (NmbParseContext *context)
{
  delete context;
}

gchar **nmb_parse_context_get_missing_elements (NmbParseContext *context)
{
  g_return_val_if_fail (context != nullptr, nullptr);
  if (context->missing.empty ())
    return nullptr;
  // One slot more than the names, zeroed, ends the array with NULL, so the caller can free it with
  // g_strfreev.
  auto **result = g_new0 (gchar *, context->missing.size () + 1);
  for (size_t i = 0; i < context->missing.size (); ++i)
    result[i] = g_strdup (context->missing[i].c_str ());
  return result;
}

namespace {

// ---- Lexer ---------------------------------------------------------------------------------

enum class Tok { End, Link, Open, BinOpen, Close, Word, Caps };

// One lexical unit. The text is filled for words, caps and named bins; pos is the byte offset
// where the token starts and serves the error messages.
struct Token {
  Tok kind = Tok::End;
  std::string text;        // unquoted, unescaped
  bool has_assign = false; // a word "name=value" (outside quotes)
  size_t pos = 0;
};

// Thrown from the lexer or the parser at any depth of nesting and caught in Builder::build, which
// turns it into a GError.
struct SyntaxError {
  std::string message;
};

// The lexer splits words on these four characters and join_argv escapes the same set, so the two
// must stay in step.
bool is_space (char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "video/x-raw", "audio/x-raw(memory:X)", "ANY": caps start where a media type does.
bool starts_caps (std::string_view s)
{
  // The keyword must stand alone: "ANY" at the end of the text, "ANY !" and "ANY!" count as caps,
  // but "ANYTHING" does not, since its fourth character is neither space nor "!".
  if (s.starts_with ("ANY") || s.starts_with ("EMPTY"))
    return s.size () == (s.starts_with ("ANY") ? 3u : 5u) || is_space (s[s.starts_with ("ANY") ? 3 : 5]) ||
           s[s.starts_with ("ANY") ? 3 : 5] == '!';
  if (s.empty () || !g_ascii_isalpha (s[0]))
    return false;
  size_t i = 1;
  while (i < s.size () && (g_ascii_isalnum (s[i]) || s[i] == '-' || s[i] == '_'))
    ++i;
  // For "video/x-raw" the scan stops at index 5 on "/" and finds "x" after it. For
  // "location=/tmp/a" it stops on "=", so a property holding a path stays a word.
  return i + 1 < s.size () && s[i] == '/' && (g_ascii_isalnum (s[i + 1]) || s[i + 1] == '*');
}

// Reads tokens on demand from a view of the description and never looks back beyond the current
// one. The text is not copied, so it must outlive the lexer.
class Lexer {
public:
  explicit Lexer (std::string_view text) : s_ (text) {}

  Token next ()
  {
    skip_space ();
    Token t;
    t.pos = p_;
    if (p_ >= s_.size ())
      return t;
    char c = s_[p_];
    if (c == '!') {
      ++p_;
      t.kind = Tok::Link;
      return t;
    }
    if (c == '(') {
      ++p_;
      t.kind = Tok::Open;
      return t;
    }
    if (c == ')') {
      ++p_;
      t.kind = Tok::Close;
      return t;
    }
    // This test comes before the word branch, because read_word would end the caps at the first
    // space.
    if (starts_caps (s_.substr (p_)) || c == '"' || c == '\'') {
      // A quoted word at element position is caps text as well ("video/x-raw, width=2").
      t.kind = Tok::Caps;
      t.text = read_caps ();
      return t;
    }
    t.kind = Tok::Word;
    t.text = read_word (t.has_assign);
    if (!t.has_assign) {
      // "prop = value": white space around the "=" is allowed.
      size_t save = p_;
      skip_space ();
      if (p_ < s_.size () && s_[p_] == '=') {
        ++p_;
        skip_space ();
        bool ignored = false;
        t.text += "=" + read_word (ignored);
        t.has_assign = true;
      } else {
        p_ = save;
      }
    } else if (t.text.back () == '=' && p_ < s_.size () && is_space (s_[p_])) {
      skip_space ();
      bool ignored = false;
      t.text += read_word (ignored);
    }
    // "bin.(" opens a bin made by the factory "bin"; the dot is removed so that the text is the
    // bare factory name. Text of a single "." is left as a word.
    if (!t.has_assign && t.text.size () > 1 && t.text.back () == '.' && p_ < s_.size () && s_[p_] == '(') {
      ++p_;
      t.kind = Tok::BinOpen;
      t.text.pop_back ();
    }
    return t;
  }

  size_t position () const { return p_; }

private:
  void skip_space ()
  {
    while (p_ < s_.size () && is_space (s_[p_]))
      ++p_;
  }

  // A word ends at white space or at "!", "(" or ")" outside quotes. Quotes are removed,
  // backslash escapes the next character.
  std::string read_word (bool &has_assign)
  {
    // The escape and quote branches skip the "=" test further down, so an escaped or quoted "="
    // does not turn a word into a property.
    std::string out;
    char quote = 0;
    size_t start = p_;
    while (p_ < s_.size ()) {
      char c = s_[p_];
      if (quote) {
        if (c == '\\' && p_ + 1 < s_.size ()) {
          out += s_[p_ + 1];
          p_ += 2;
          continue;
        }
        if (c == quote) {
          quote = 0;
          ++p_;
          continue;
        }
        out += c;
        ++p_;
        continue;
      }
      // An "(" ends the word unless it starts the text or follows "=". That keeps "bin.(" in two
      // parts, while "width=(int)5" stays one word.
      if (is_space (c) || c == '!' || c == ')' || (c == '(' && !(out.ends_with ('=') || out.empty ())))
        break;
      if (c == '\\' && p_ + 1 < s_.size ()) {
        out += s_[p_ + 1];
        p_ += 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++p_;
        continue;
      }
      if (c == '=' && !has_assign)
        has_assign = true;
      // The whole cast is copied in one step, because its ")" would otherwise end the word. For
      // "width=(int)5" this adds "(int)" and reading goes on at "5".
      if (c == '(') {
        // "(type)value" right after "=": keep the cast text as part of the value.
        size_t close = s_.find (')', p_);
        if (close == std::string_view::npos)
          throw SyntaxError{"unbalanced \"(\" at position " + std::to_string (p_)};
        out.append (s_.substr (p_, close + 1 - p_));
        p_ = close + 1;
        continue;
      }
      out += c;
      ++p_;
    }
    if (quote)
      throw SyntaxError{"unterminated quote starting in \"" + std::string (s_.substr (start, 20)) + "\""};
    return out;
  }

  // Caps run to the next "!" outside quotes; a fully quoted caps text loses its quotes.
  std::string read_caps ()
  {
    size_t start = p_;
    char quote = 0;
    while (p_ < s_.size ()) {
      char c = s_[p_];
      if (quote) {
        // Step over the escaped character, so that an escaped quote does not close the string. The
        // backslash itself stays in the text, unlike in read_word.
        if (c == '\\' && p_ + 1 < s_.size ())
          ++p_;
        else if (c == quote)
          quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '!') {
        break;
      }
      ++p_;
    }
    if (quote)
      throw SyntaxError{"unterminated quote in caps at position " + std::to_string (start)};
    std::string text (s_.substr (start, p_ - start));
    while (!text.empty () && is_space (text.back ()))
      text.pop_back ();
    // Runs after the trim, as a space behind the closing quote would hide it from this test.
    if (text.size () >= 2 && (text.front () == '"' || text.front () == '\'') && text.back () == text.front ())
      text = text.substr (1, text.size () - 2);
    return text;
  }

  std::string_view s_;
  size_t p_ = 0;
};

// ---- Parser and builder --------------------------------------------------------------------

struct Ref {
  // Exactly one of three states holds: an element made by this build, a name to look up later, or
  // the missing mark.
  NmbElement *element = nullptr; // borrowed from Builder::owned
  std::string name;              // "name." reference when element is null
  std::string pad;               // "name.pad" or empty
  bool missing = false;          // an element that does not exist: links to it are skipped
};

// A link noted during parsing and made by finish. It holds one caps reference but has no
// destructor, so copies made as the vector grows do not release it; the Builder's destructor does
// so once.
struct PendingLink {
  Ref src, sink;
  NmbCaps *caps = nullptr;
  size_t pos = 0;
};

// The elements of one bracket level in the order written. They are borrowed from the Builder and
// are added to their bin when the level is complete.
struct Scope {
  NmbElement *bin = nullptr; // null for the top level
  std::vector<NmbElement *> children;
};

// State of a link that waits for a source pad. The sink is held weakly, so a waiting link does not
// keep it alive. The object belongs to the signal connection, which deletes it when the handler
// goes away.
struct DelayedLink {
  GWeakRef sink;
  std::string srcpad, sinkpad;
  NmbCaps *caps = nullptr;
  gulong handler = 0;
  ~DelayedLink ()
  {
    g_weak_ref_clear (&sink);
    if (caps)
      nmb_caps_unref (caps);
  }
};

bool pad_name_matches (const gchar *name, const std::string &wanted)
{
  if (wanted.empty ())
    return true;
  if (g_strcmp0 (name, wanted.c_str ()) == 0)
    return true;
  // "src_%u" asks for any pad of that template.
  auto percent = wanted.find ('%');
  // Only the part before "%" is compared: "src_%u" gives the prefix "src_", which "src_0" and
  // "src_12" both have.
  return percent != std::string::npos && name && g_str_has_prefix (name, wanted.substr (0, percent).c_str ());
}

void on_delayed_pad_added (NmbElement *src, NmbPad *pad, gpointer data)
{
  auto *d = static_cast<DelayedLink *> (data);
  // The signal reports any new pad, so sink pads, pads someone has already linked and pads of
  // another name are passed over, and the handler stays connected for the next one.
  if (NMB_PAD_DIRECTION (pad) != NMB_PAD_SRC || nmb_pad_is_linked (pad) ||
      !pad_name_matches (NMB_PAD_NAME (pad), d->srcpad))
    return;
  // The weak reference yields a strong one or NULL, so the sink cannot vanish during the link
  // attempt. It is dropped at the end.
  auto *sink = static_cast<NmbElement *> (g_weak_ref_get (&d->sink));
  if (!sink)
    return;
  // The first successful link ends the wait. After a failure the handler remains, and a later pad
  // with fitting caps can still take the link.
  if (nmb_element_link_pads_filtered (src, NMB_PAD_NAME (pad), sink,
                                      d->sinkpad.empty () ? nullptr : d->sinkpad.c_str (), d->caps))
    g_signal_handler_disconnect (src, d->handler); // d is freed once this emission ends
  g_object_unref (sink);
}

// Tells whether a source pad may still appear after the element is made. make_link then waits for
// it, and needs_inner_pad does not look inside such a bin.
bool has_sometimes_src_template (NmbElement *element)
{
  for (GList *l = nmb_element_get_pad_template_list (element); l; l = l->next) {
    auto *templ = static_cast<NmbPadTemplate *> (l->data);
    if (templ->direction == NMB_PAD_SRC && templ->presence == NMB_PAD_SOMETIMES)
      return true;
  }
  return false;
}

// Carries one description from text to result and is used for a single build. It owns a reference
// to each element passed to own until finish hands the result over; on any other way out, the
// destructor releases them, so an aborted parse leaves nothing behind.
class Builder {
public:
  Builder (NmbParseContext *context, NmbParseFlags flags) : context_ (context), flags_ (flags) {}

  ~Builder ()
  {
    for (auto &link : links_)
      if (link.caps)
        nmb_caps_unref (link.caps);
    for (auto *element : owned_)
      g_object_unref (element);
    if (error_)
      g_error_free (error_);
  }

  NmbElement *build (std::string_view description, GError **error)
  {
    // No exception leaves this method, so the C entry points return NULL and a GError. A thrown
    // error is the one reported, even when a recoverable one was recorded before it; that one is
    // freed with the Builder.
    try {
      Lexer lexer (description);
      Scope top;
      parse_scope (lexer, top, false);
      return finish (top, error);
    } catch (const SyntaxError &e) {
      g_set_error (error, NMB_PARSE_ERROR, NMB_PARSE_ERROR_SYNTAX, "syntax error: %s", e.message.c_str ());
      return nullptr;
    } catch (const std::pair<NmbParseError, std::string> &e) {
      g_set_error_literal (error, NMB_PARSE_ERROR, e.first, e.second.c_str ());
      return nullptr;
    }
  }

private:
  // Keeps the first recoverable error; later ones add nothing.
  void recoverable (NmbParseError code, std::string message)
  {
    if (!error_)
      error_ = g_error_new_literal (NMB_PARSE_ERROR, code, message.c_str ());
  }

  NmbElement *own (NmbElement *element)
  {
    // A new element comes with a floating reference. Sinking it gives the Builder one real
    // reference, which keeps the element valid while it has no parent.
    g_object_ref_sink (element);
    owned_.push_back (element);
    return element;
  }

  // Reads one level up to its ")" or the end of the text. For "a ! b ! c", the first "!" remembers
  // that a sink is due, b completes the link and becomes the next source, and c completes the
  // second. Properties apply to the element read last, and at the start of a bin to the bin
  // itself.
  void parse_scope (Lexer &lexer, Scope &scope, bool nested)
  {
    std::optional<Ref> prev;         // what a following "!" links from
    bool want_sink = false;          // a "!" was read and waits for its sink
    NmbCaps *filter = nullptr;       // caps between the "!"s
    NmbElement *current = scope.bin; // properties go here
    bool current_missing = false;
    // Owns the filter caps until take_sink moves them into a link, so that a syntax error in
    // between releases them.
    std::unique_ptr<NmbCaps, void (*) (NmbCaps *)> filter_guard (nullptr, nmb_caps_unref);

    // Called for each element, bin or reference. It completes a waiting link if there is one, and
    // in either case makes this the source for the next "!". A "!" is accepted only when prev is
    // set, so the dereference is valid.
    auto take_sink = [&] (Ref sink, size_t pos) {
      if (want_sink) {
        links_.push_back (PendingLink{*prev, sink, filter_guard.release (), pos});
        filter = nullptr;
        want_sink = false;
      }
      prev = sink;
    };

    for (;;) {
      Token t = lexer.next ();
      switch (t.kind) {
        case Tok::End:
          if (nested)
            throw SyntaxError{"unbalanced \"(\": missing \")\""};
          if (want_sink)
            throw SyntaxError{"link without sink element at the end"};
          return;
        case Tok::Close:
          if (!nested)
            throw SyntaxError{"unbalanced \")\" at position " + std::to_string (t.pos)};
          if (want_sink)
            throw SyntaxError{"link without sink element before \")\""};
          // A bin without children is refused by throwing, so no flag can make it pass.
          if (scope.children.empty ())
            throw std::pair<NmbParseError, std::string>{NMB_PARSE_ERROR_EMPTY_BIN,
                                                        std::string ("specified empty bin \"") +
                                                            NMB_OBJECT_NAME (scope.bin) + "\", not allowed"};
          return;
        case Tok::Link:
          if (!prev)
            throw SyntaxError{"link without source element at position " + std::to_string (t.pos)};
          if (want_sink)
            throw SyntaxError{"link without sink element at position " + std::to_string (t.pos)};
          want_sink = true;
          break;
        case Tok::Caps: {
          // Caps need a "!" before them, and only one caps text fits into a link: "a ! caps1 !
          // caps2 ! b" is refused at caps2.
          if (!want_sink || filter)
            throw SyntaxError{"caps \"" + t.text + "\" outside a link"};
          filter = nmb_caps_from_string (t.text.c_str ());
          if (!filter)
            throw SyntaxError{"could not parse caps \"" + t.text + "\""};
          filter_guard.reset (filter);
          // The second "!" is consumed here and want_sink stays set. If it came through the loop
          // instead, it would be rejected as a link without a sink.
          Token link = lexer.next ();
          if (link.kind != Tok::Link)
            throw SyntaxError{"caps \"" + t.text + "\" must be followed by \"!\""};
          break;
        }
        case Tok::Open:
        case Tok::BinOpen: {
          NmbElement *bin = nullptr;
          if (t.kind == Tok::Open) {
            bin = own (nmb_bin_new (nullptr));
          } else {
            NmbElement *made = nmb_element_factory_make (t.text.c_str (), nullptr);
            // The two container types are always there, registered or not.
            if (!made && t.text == "bin")
              made = nmb_bin_new (nullptr);
            else if (!made && t.text == "pipeline")
              made = nmb_pipeline_new (nullptr);
            if (!made)
              throw SyntaxError{"no bin \"" + t.text + "\""};
            // Take ownership before the type check, so that an element which is not a bin is
            // released when the error is thrown.
            own (made);
            if (!NMB_IS_BIN (made))
              throw SyntaxError{"\"" + t.text + "\" is not a bin"};
            bin = made;
          }
          // The inner level has its own prev and want_sink, so a "!" cannot reach across a
          // bracket. Only the finished bin takes part in links of this level.
          Scope inner{bin, {}};
          parse_scope (lexer, inner, true);
          for (auto *child : inner.children)
            nmb_bin_add (NMB_BIN (bin), child);
          scope.children.push_back (bin);
          // Properties written after the ")" go to the bin, just as those directly after the "("
          // do.
          current = bin;
          current_missing = false;
          take_sink (Ref{bin, {}, {}, false}, t.pos);
          break;
        }
        case Tok::Word: {
          if (t.has_assign) {
            // Split at the first "=", so "a=b=c" sets property "a" to "b=c".
            auto eq = t.text.find ('=');
            std::string name = t.text.substr (0, eq), value = t.text.substr (eq + 1);
            if (name.empty ())
              throw SyntaxError{"property without name at position " + std::to_string (t.pos)};
            // The element could not be made and that is already recorded, so its properties are
            // dropped without a second error.
            if (current_missing)
              break;
            if (!current)
              throw SyntaxError{"property \"" + name + "\" without element at position " + std::to_string (t.pos)};
            set_property (current, name, value);
            break;
          }
          // Any dot makes the word a reference, split at the first one: "demux.src_0" gives the
          // name "demux" and pad "src_0", while "demux." leaves the pad open.
          auto dot = t.text.find ('.');
          if (dot != std::string::npos) {
            Ref ref{nullptr, t.text.substr (0, dot), t.text.substr (dot + 1), false};
            if (ref.name.empty ())
              throw SyntaxError{"reference without element name: \"" + t.text + "\""};
            // Without this, a property after the reference would be set on the element written
            // before it.
            current = nullptr;
            take_sink (ref, t.pos);
            break;
          }
          NmbElement *element = nmb_element_factory_make (t.text.c_str (), nullptr);
          if (!element) {
            // Parsing goes on after a missing element, so the context can gather all such names in
            // one run. The missing Ref still completes a waiting link, which make_link later
            // skips.
            if (context_)
              context_->missing.push_back (t.text);
            recoverable (NMB_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"" + t.text + "\"");
            current = nullptr;
            current_missing = true;
            take_sink (Ref{nullptr, {}, {}, true}, t.pos);
            break;
          }
          own (element);
          scope.children.push_back (element);
          current = element;
          current_missing = false;
          take_sink (Ref{element, {}, {}, false}, t.pos);
          break;
        }
      }
    }
  }

  void set_property (NmbElement *element, const std::string &name, const std::string &value)
  {
    // The property is looked up first, so that an unknown or read-only name gets its own error and
    // is kept apart from a value that cannot be converted.
    GParamSpec *pspec = g_object_class_find_property (G_OBJECT_GET_CLASS (element), name.c_str ());
    if (!pspec || !(pspec->flags & G_PARAM_WRITABLE)) {
      recoverable (NMB_PARSE_ERROR_NO_SUCH_PROPERTY,
                   "no property \"" + name + "\" in element \"" + NMB_OBJECT_NAME (element) + "\"");
      return;
    }
    // An element cannot be read from text by the general setter, so these properties go their own
    // way.
    if (g_type_is_a (pspec->value_type, NMB_TYPE_ELEMENT)) {
      set_element_property (element, pspec, value);
      return;
    }
    if (!nmb_util_set_object_arg (G_OBJECT (element), name.c_str (), value.c_str ()))
      recoverable (NMB_PARSE_ERROR_COULD_NOT_SET_PROPERTY, "could not set property \"" + name + "\" in element \"" +
                                                               NMB_OBJECT_NAME (element) + "\" to \"" + value + "\"");
  }

  // An element-typed property ("video-sink=fakesink") takes a new element of the factory named,
  // the name quoted or not.
  void set_element_property (NmbElement *element, GParamSpec *pspec, const std::string &value)
  {
    nmb::AutoValue text (G_TYPE_STRING);
    std::string factory = value;
    // Deserializing removes quotes, so "fakesink" with or without them names the same factory. If
    // it fails, the raw text is used.
    if (nmb_value_deserialize (text.get (), value.c_str ()) && g_value_get_string (text.get ()))
      factory = g_value_get_string (text.get ());
    NmbElement *made = nmb_element_factory_make (factory.c_str (), nullptr);
    if (!made) {
      if (context_)
        context_->missing.push_back (factory);
      recoverable (NMB_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"" + factory + "\"");
      return;
    }
    // The element is sunk so that this function holds a plain reference, and the unref at the end
    // destroys it if the property did not take it. It is not put in owned_, so a reference in the
    // description cannot find it by name.
    g_object_ref_sink (made);
    if (g_type_is_a (G_OBJECT_TYPE (made), pspec->value_type))
      g_object_set (element, pspec->name, made, nullptr);
    else
      recoverable (NMB_PARSE_ERROR_COULD_NOT_SET_PROPERTY, std::string ("could not set property \"") + pspec->name +
                                                               "\" in element \"" + NMB_OBJECT_NAME (element) +
                                                               "\" to \"" + value + "\"");
    g_object_unref (made);
  }

  // Searches in order of creation and returns the first match. Bins are included, and a bin is
  // owned before its children are read, so it wins over a child of the same name.
  NmbElement *find_named (const std::string &name)
  {
    for (auto *element : owned_)
      if (g_strcmp0 (NMB_OBJECT_NAME (element), name.c_str ()) == 0)
        return element;
    return nullptr;
  }

  // A reference names an element created anywhere in the description.
  NmbElement *resolve (const Ref &ref)
  {
    // A missing element has been reported already, so the link is dropped in silence; an unknown
    // name is reported here.
    if (ref.missing)
      return nullptr;
    if (ref.element)
      return ref.element;
    NmbElement *element = find_named (ref.name);
    if (!element)
      recoverable (NMB_PARSE_ERROR_LINK, "no element named \"" + ref.name + "\" to link with");
    return element;
  }

  // Caps between two elements become a "capsfilter" in the bin where the link is made, so that
  // negotiation is restricted, not only checked; without that factory the link itself checks
  // the caps.
  NmbElement *insert_caps_filter (NmbObject *parent, NmbCaps *caps)
  {
    // A lone top-level element has no parent that could hold a filter, so the caller falls back to
    // checking the caps in the link.
    if (!parent || !NMB_IS_BIN (parent))
      return nullptr;
    NmbElement *filter = nmb_element_factory_make ("capsfilter", nullptr);
    if (!filter)
      return nullptr;
    g_object_set (filter, "caps", caps, nullptr);
    nmb_bin_add (NMB_BIN (parent), filter);
    return filter;
  }

  void link_failed (NmbElement *src, NmbElement *sink)
  {
    recoverable (NMB_PARSE_ERROR_LINK,
                 std::string ("could not link ") + NMB_OBJECT_NAME (src) + " to " + NMB_OBJECT_NAME (sink));
  }

  void make_link (PendingLink &link)
  {
    NmbElement *src = resolve (link.src), *sink = resolve (link.sink);
    if (!src || !sink)
      return;
    // Links between elements of different bins, and links to a bin that has no pad of its own
    // yet, go through ghost pads.
    if (NMB_OBJECT_PARENT (src) != NMB_OBJECT_PARENT (sink) || needs_inner_pad (src, link.src.pad, NMB_PAD_SRC) ||
        needs_inner_pad (sink, link.sink.pad, NMB_PAD_SINK)) {
      if (!link_across_bins (src, link.src.pad, sink, link.sink.pad, link.caps))
        link_failed (src, sink);
      return;
    }
    const gchar *srcpad = link.src.pad.empty () ? nullptr : link.src.pad.c_str ();
    const gchar *sinkpad = link.sink.pad.empty () ? nullptr : link.sink.pad.c_str ();
    // A local copy, cleared once a filter does the work. link.caps keeps its reference for the
    // destructor to release.
    NmbCaps *caps = link.caps;
    NmbElement *target = sink;
    std::string target_pad = link.sink.pad;
    if (caps) {
      if (NmbElement *filter = insert_caps_filter (NMB_OBJECT_PARENT (src), caps)) {
        // The half behind the filter is linked first. What remains is one link from the source to
        // the filter's "sink", and that one can be delayed if the source pad does not exist yet.
        if (!nmb_element_link_pads (filter, "src", sink, sinkpad)) {
          link_failed (filter, sink);
          return;
        }
        target = filter;
        target_pad = "sink";
        caps = nullptr;
      }
    }
    if (nmb_element_link_pads_filtered (src, srcpad, target, target_pad.empty () ? nullptr : target_pad.c_str (), caps))
      return;
    if (has_sometimes_src_template (src)) {
      // The pad appears later (a demuxer's streams): link when it is added.
      auto *d = new DelayedLink ();
      g_weak_ref_init (&d->sink, target);
      d->srcpad = link.src.pad;
      d->sinkpad = target_pad;
      d->caps = caps ? nmb_caps_ref (caps) : nullptr;
      // The lambda deletes d when the connection ends, either by the disconnect in
      // on_delayed_pad_added or when the source element goes away.
      d->handler = g_signal_connect_data (
          src, "pad-added", G_CALLBACK (on_delayed_pad_added), d,
          [] (gpointer data, GClosure *) { delete static_cast<DelayedLink *> (data); }, static_cast<GConnectFlags> (0));
      return;
    }
    link_failed (src, sink);
  }

  // ---- Links across bins ----

  static NmbPad *unlinked_pad (NmbElement *element, NmbPadDirection direction)
  {
    // The pad is referenced while the lock is held, so it stays valid after the lock is released.
    // The caller owns that reference.
    nmb::ObjectLock lock (element);
    for (GList *l = direction == NMB_PAD_SRC ? element->srcpads : element->sinkpads; l; l = l->next)
      if (!NMB_PAD_IS_LINKED (NMB_PAD (l->data)))
        return NMB_PAD (nmb_object_ref (l->data));
    return nullptr;
  }

  static std::vector<nmb::ObjRef<NmbElement>> children_in_order (NmbBin *bin)
  {
    // A referenced copy, so the caller can walk the children and take their locks without holding
    // the bin's.
    std::vector<nmb::ObjRef<NmbElement>> children;
    nmb::ObjectLock lock (bin);
    // The list is newest first: the description's order is the reverse.
    for (GList *l = g_list_last (bin->children); l; l = l->prev)
      children.push_back (nmb::ObjRef<NmbElement>::ref (NMB_ELEMENT (l->data)));
    return children;
  }

  // A bin named without a pad, which has no free pad of that direction itself: the link goes to
  // a pad of one of its children.
  static bool needs_inner_pad (NmbElement *element, const std::string &pad, NmbPadDirection direction)
  {
    // A named pad is left to the ordinary link, and an element that is not a bin has nothing
    // inside to search.
    if (!pad.empty () || !NMB_IS_BIN (element))
      return false;
    // A bin that announces pads of its own (a decoding bin) is linked when they appear.
    if (direction == NMB_PAD_SRC && has_sometimes_src_template (element))
      return false;
    nmb::ObjRef<NmbPad> own (unlinked_pad (element, direction));
    return !own;
  }

  // The first free pad of that direction inside `element`, its children first in the
  // description's order, then their children.
  static NmbPad *find_inner_pad (NmbElement *element, NmbPadDirection direction)
  {
    if (NmbPad *pad = unlinked_pad (element, direction))
      return pad;
    if (!NMB_IS_BIN (element))
      return nullptr;
    // The search goes depth first: in "( ( a ) b )" the inner bin is searched completely, so a
    // free pad of a is found before one of b.
    for (auto &child : children_in_order (NMB_BIN (element)))
      if (NmbPad *pad = find_inner_pad (child.get (), direction))
        return pad;
    return nullptr;
  }

  // The pad of `element` a link names, or the one it stands for: a named pad (static or
  // requested), a free pad, a pad requested from a template, or a free pad inside a bin.
  static NmbPad *pick_pad (NmbElement *element, const std::string &name, NmbPadDirection direction)
  {
    if (!name.empty ()) {
      // An existing pad is preferred, and a new one is requested only when the name is unknown. A
      // pad of the wrong direction counts as none.
      NmbPad *pad = nmb_element_get_static_pad (element, name.c_str ());
      if (!pad)
        pad = nmb_element_request_pad_simple (element, name.c_str ());
      if (pad && NMB_PAD_DIRECTION (pad) != direction) {
        nmb_object_unref (pad);
        pad = nullptr;
      }
      return pad;
    }
    if (NmbPad *pad = unlinked_pad (element, direction))
      return pad;
    // Requesting changes the element, so it is tried only after no free pad was found. The first
    // request template of the right direction that yields a pad is used.
    for (GList *l = nmb_element_get_pad_template_list (element); l; l = l->next) {
      auto *templ = static_cast<NmbPadTemplate *> (l->data);
      if (templ->direction == direction && templ->presence == NMB_PAD_REQUEST)
        if (NmbPad *pad = nmb_element_request_pad (element, templ, nullptr, nullptr))
          return pad;
    }
    return NMB_IS_BIN (element) ? find_inner_pad (element, direction) : nullptr;
  }

  // The innermost bin holding both elements, or NULL when none does (or one holds the other).
  static NmbObject *common_bin (NmbElement *a, NmbElement *b)
  {
    std::vector<NmbObject *> above_a;
    for (NmbObject *o = NMB_OBJECT_PARENT (a); o; o = NMB_OBJECT_PARENT (o))
      above_a.push_back (o);
    // Climbing from b, the first bin also found above a is the innermost. With a in X in P, and b
    // directly in P, above_a holds X and P, and b's parent P matches at once.
    for (NmbObject *o = NMB_OBJECT_PARENT (b); o; o = NMB_OBJECT_PARENT (o)) {
      if (o == NMB_OBJECT (a))
        return nullptr;
      for (NmbObject *candidate : above_a)
        if (candidate == o)
          return candidate == NMB_OBJECT (b) ? nullptr : o;
    }
    return nullptr;
  }

  // A name for a new ghost pad of `bin`, after its target's direction: "src_0", "sink_1"...
  static std::string ghost_name (NmbElement *bin, NmbPadDirection direction)
  {
    const char *stem = direction == NMB_PAD_SRC ? "src_" : "sink_";
    // Takes the lowest free number: a bin that already has "src_0" gets "src_1".
    for (guint i = 0;; ++i) {
      std::string name = stem + std::to_string (i);
      nmb::ObjRef<NmbPad> taken (nmb_element_get_static_pad (bin, name.c_str ()));
      if (!taken)
        return name;
    }
  }

  // Ghosts `pad` on each bin between its element and `top`; answers the pad on the child of
  // `top` (a new reference), or NULL.
  static NmbPad *ghost_up_to (NmbPad *pad, NmbObject *top)
  {
    // Each round climbs one bin. For a pad of a, in X, in Y, in top, the first round adds a ghost
    // to X, the second one to Y, and the third finds that Y's parent is top and returns Y's ghost.
    // A pad already directly below top is returned without any ghost.
    nmb::ObjRef<NmbPad> current = nmb::ObjRef<NmbPad>::ref (pad);
    for (;;) {
      NmbObject *owner = NMB_OBJECT_PARENT (current.get ());
      if (!owner)
        return nullptr;
      NmbObject *bin = NMB_OBJECT_PARENT (owner);
      if (bin == top)
        return current.release ();
      if (!bin || !NMB_IS_BIN (bin))
        return nullptr;
      std::string name = ghost_name (NMB_ELEMENT (bin), NMB_PAD_DIRECTION (current.get ()));
      NmbPad *ghost = nmb_ghost_pad_new (name.c_str (), current.get ());
      if (!ghost)
        return nullptr;
      // This reference is the one current keeps once the bin has the pad.
      nmb_object_ref (ghost);
      if (!nmb_element_add_pad (NMB_ELEMENT (bin), ghost)) {
        nmb_object_unref (ghost);
        return nullptr;
      }
      current = nmb::ObjRef<NmbPad> (ghost);
    }
  }

  bool link_across_bins (NmbElement *src, const std::string &srcname, NmbElement *sink, const std::string &sinkname,
                         NmbCaps *caps)
  {
    // Both pads are settled before any ghost is made, so a missing pad fails the link with no
    // ghosts added.
    nmb::ObjRef<NmbPad> srcpad (pick_pad (src, srcname, NMB_PAD_SRC));
    nmb::ObjRef<NmbPad> sinkpad (pick_pad (sink, sinkname, NMB_PAD_SINK));
    if (!srcpad || !sinkpad)
      return false;
    // The picked pad may belong to a child deep inside the bin that was named, so the common bin
    // is searched from the pads' real owners and not from src and sink.
    auto *src_owner = NMB_ELEMENT (NMB_OBJECT_PARENT (srcpad.get ()));
    auto *sink_owner = NMB_ELEMENT (NMB_OBJECT_PARENT (sinkpad.get ()));
    NmbObject *top = src_owner && sink_owner ? common_bin (src_owner, sink_owner) : nullptr;
    if (!top)
      return false;
    nmb::ObjRef<NmbPad> outer_src (ghost_up_to (srcpad.get (), top));
    nmb::ObjRef<NmbPad> outer_sink (ghost_up_to (sinkpad.get (), top));
    if (!outer_src || !outer_sink)
      return false;
    if (caps) {
      // The filter goes into the common bin, where both outer pads are now reachable, and the one
      // link becomes two: source to filter, then filter to sink.
      NmbElement *filter = insert_caps_filter (top, caps);
      if (filter) {
        nmb::ObjRef<NmbPad> filter_sink (nmb_element_get_static_pad (filter, "sink"));
        nmb::ObjRef<NmbPad> filter_src (nmb_element_get_static_pad (filter, "src"));
        return NMB_PAD_LINK_SUCCESSFUL (nmb_pad_link (outer_src.get (), filter_sink.get ())) &&
               NMB_PAD_LINK_SUCCESSFUL (nmb_pad_link (filter_src.get (), outer_sink.get ()));
      }
      // Without a filter the caps are only checked once: the source must be able to give something
      // within them, or the link fails.
      nmb::CapsRef possible (nmb_pad_query_caps (outer_src.get (), caps));
      if (!possible || nmb_caps_is_empty (possible.get ()))
        return false;
    }
    return NMB_PAD_LINK_SUCCESSFUL (nmb_pad_link (outer_src.get (), outer_sink.get ()));
  }

  // Settles the container first and the links second, because make_link reads the parents to
  // choose its way. The error is handed over last, so that link errors are included.
  NmbElement *finish (Scope &top, GError **error)
  {
    NmbElement *result = nullptr;
    // A description of one element returns that element itself, unless a flag asks for a
    // container.
    bool single =
        top.children.size () == 1 && !(flags_ & (NMB_PARSE_FLAG_NO_SINGLE_ELEMENT_BINS | NMB_PARSE_FLAG_PLACE_IN_BIN));
    if (top.children.empty ()) {
      // If the only elements named could not be made, the recorded error says which was the first,
      // and that tells more than "empty pipeline".
      if (!error_)
        recoverable (NMB_PARSE_ERROR_EMPTY, "empty pipeline not allowed");
      // The exchange empties error_ as it is handed over; otherwise the destructor would free an
      // error the caller now owns.
      g_propagate_error (error, std::exchange (error_, nullptr));
      return nullptr;
    }
    if (single) {
      result = top.children.front ();
    } else {
      result = (flags_ & NMB_PARSE_FLAG_PLACE_IN_BIN) ? nmb_bin_new (nullptr) : nmb_pipeline_new (nullptr);
      // Owned like the rest, so the fatal path below releases it, and the reference count at the
      // end works out the same for a container and a lone element.
      own (result);
      for (auto *child : top.children)
        nmb_bin_add (NMB_BIN (result), child);
    }
    for (auto &link : links_)
      make_link (link);

    // With this flag, even a recoverable error gives NULL; the destructor then releases everything
    // built so far.
    if (error_ && (flags_ & NMB_PARSE_FLAG_FATAL_ERRORS)) {
      g_propagate_error (error, std::exchange (error_, nullptr));
      return nullptr;
    }
    // Both an element and an error can come back from here, so a result that is not NULL does not
    // mean that everything worked.
    if (error_)
      g_propagate_error (error, std::exchange (error_, nullptr));
    // Hand the result out floating, as a factory would; everything else is now held by it.
    g_object_ref (result);
    for (auto *element : owned_)
      g_object_unref (element);
    owned_.clear ();
    g_object_force_floating (G_OBJECT (result));
    return result;
  }

  NmbParseContext *context_;
  NmbParseFlags flags_;
  GError *error_ = nullptr;
  std::vector<NmbElement *> owned_; // one reference each, until the end
  std::vector<PendingLink> links_;
};

} // namespace

NmbElement *nmb_parse_launch_full (const gchar *pipeline_description, NmbParseContext *context, NmbParseFlags flags,
                                   GError **error)
{
  g_return_val_if_fail (pipeline_description != nullptr, nullptr);
  g_return_val_if_fail (error == nullptr || *error == nullptr, nullptr);
  // Lives on the stack, so whatever the build did not hand over is released on return.
  Builder builder (context, flags);
  return builder.build (pipeline_description, error);
}

NmbElement *nmb_parse_launch (const gchar *pipeline_description, GError **error)
{
  return nmb_parse_launch_full (pipeline_description, nullptr, NMB_PARSE_FLAG_NONE, error);
}

// Each argument is one word: white space, quotes and backslashes inside are escaped.
static std::string join_argv (const gchar **argv)
{
  std::string joined;
  for (const gchar **arg = argv; *arg; ++arg) {
    if (!joined.empty ())
      joined += ' ';
    for (const char *c = *arg; *c; ++c) {
      if (is_space (*c) || *c == '"' || *c == '\'' || *c == '\\')
        joined += '\\';
      joined += *c;
    }
  }
  return joined;
}

NmbElement *nmb_parse_launchv_full (const gchar **argv, NmbParseContext *context, NmbParseFlags flags, GError **error)
{
  // The array itself must end with NULL, as join_argv has no other way to find its end.
  g_return_val_if_fail (argv != nullptr, nullptr);
  std::string joined = join_argv (argv);
  return nmb_parse_launch_full (joined.c_str (), context, flags, error);
}

NmbElement *nmb_parse_launchv (const gchar **argv, GError **error)
{
  return nmb_parse_launchv_full (argv, nullptr, NMB_PARSE_FLAG_NONE, error);
}

// Returns a new reference to a free pad of one of the bin's direct children, or NULL. It does not
// look inside nested bins; those count only with pads of their own.
static NmbPad *first_unlinked_pad (NmbBin *bin, NmbPadDirection direction)
{
  NmbPad *found = nullptr;
  // The children are copied with references under the bin's lock, which is released before any
  // child is locked, so no two of these locks are held at once.
  NMB_OBJECT_LOCK (bin);
  GList *children = g_list_copy_deep (
      bin->children, [] (gconstpointer p, gpointer) -> gpointer { return g_object_ref (const_cast<gpointer> (p)); },
      nullptr);
  NMB_OBJECT_UNLOCK (bin);
  // `children` is newest first: walk from the oldest so the description's order decides.
  for (GList *l = g_list_last (children); l && !found; l = l->prev) {
    auto *element = NMB_ELEMENT (l->data);
    NMB_OBJECT_LOCK (element);
    for (GList *p = element->pads; p && !found; p = p->next) {
      auto *pad = NMB_PAD (p->data);
      // The pad is referenced before the element's lock is released, so it cannot be freed between
      // the two.
      if (NMB_PAD_DIRECTION (pad) == direction && !NMB_PAD_IS_LINKED (pad))
        found = NMB_PAD (g_object_ref (pad));
    }
    NMB_OBJECT_UNLOCK (element);
  }
  g_list_free_full (children, g_object_unref);
  return found;
}

NmbElement *nmb_parse_bin_from_description (const gchar *bin_description, gboolean ghost_unlinked_pads, GError **error)
{
  g_return_val_if_fail (bin_description != nullptr, nullptr);
  // A local error lets this function see a problem even when the caller passed no error pointer.
  GError *local = nullptr;
  // The flag forces a container even for a single element, so the cast to a bin below holds.
  NmbElement *bin = nmb_parse_launch_full (bin_description, nullptr, NMB_PARSE_FLAG_PLACE_IN_BIN, &local);
  // Stricter than nmb_parse_launch: a bin that came with a recoverable error is thrown away too.
  if (!bin || local) {
    if (bin) {
      // The bin is still floating, so it is sunk first and the unref then drops the only
      // reference.
      g_object_ref_sink (bin);
      g_object_unref (bin);
    }
    g_propagate_error (error, local);
    return nullptr;
  }
  if (ghost_unlinked_pads) {
    // At most one pad of each direction is exposed. For "queue ! queue" the second queue's source
    // pad becomes "src" and the first queue's sink pad becomes "sink"; the linked pads between
    // them are passed over.
    for (auto [direction, name] : {std::pair{NMB_PAD_SRC, "src"}, std::pair{NMB_PAD_SINK, "sink"}}) {
      if (NmbPad *pad = first_unlinked_pad (NMB_BIN (bin), direction)) {
        nmb_element_add_pad (bin, nmb_ghost_pad_new (name, pad));
        g_object_unref (pad);
      }
    }
  }
  return bin;
}
