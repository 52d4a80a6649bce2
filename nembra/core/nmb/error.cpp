/*
 * Supplies the error domains of the framework: a quark naming each domain, a registered enum type
 * for its codes, and a default sentence for each real code. nmb_error_get_message picks one lookup
 * function by comparing the domain quark, then duplicates the literal it returns or builds a
 * generic text when the lookup gives null. The lookups and the enum tables are separate lists, so
 * a new code has to be entered in both as well as in the header. State kept between calls is
 * limited to one registration id per type.
 */
#include <nmb/error.h>
#include <nmb/typeregistration-private.h>

namespace {

// Maps a core code to a string literal, which the caller must not free. Null means there is no
// text, and nmb_error_get_message relies on that to choose its fallback.
const char *core_text (gint code)
{
  // The switch works on a plain gint because codes arrive untyped, so numbers outside the enum are
  // expected and end in the default branch.
  switch (code) {
    case NMB_CORE_ERROR_FAILED:
      return "Internal error in the framework core.";
    case NMB_CORE_ERROR_TOO_LAZY:
      return "This feature is not implemented in the framework core.";
    case NMB_CORE_ERROR_NOT_IMPLEMENTED:
      return "The framework core does not implement this operation.";
    case NMB_CORE_ERROR_STATE_CHANGE:
      return "Could not change state.";
    case NMB_CORE_ERROR_PAD:
      return "Internal pad error.";
    case NMB_CORE_ERROR_THREAD:
      return "Could not create a thread.";
    case NMB_CORE_ERROR_NEGOTIATION:
      return "Could not negotiate a format.";
    case NMB_CORE_ERROR_EVENT:
      return "Could not handle an event.";
    case NMB_CORE_ERROR_SEEK:
      return "Could not perform the seek.";
    case NMB_CORE_ERROR_CAPS:
      return "Could not handle the caps.";
    case NMB_CORE_ERROR_TAG:
      return "Could not handle the tags.";
    case NMB_CORE_ERROR_MISSING_PLUGIN:
      return "A required plug-in is missing.";
    case NMB_CORE_ERROR_CLOCK:
      return "Clock error.";
    case NMB_CORE_ERROR_DISABLED:
      return "This feature has been disabled.";
    // NMB_CORE_ERROR_NUM_ERRORS, which is 15, also lands here: it counts codes and describes no
    // failure.
    default:
      return nullptr;
  }
}

// Same contract as core_text, for the library domain. The numbers overlap between domains: 3 is a
// failed initialisation here but an unimplemented operation in the core domain, so the right
// lookup must be chosen before the code is read.
const char *library_text (gint code)
{
  switch (code) {
    case NMB_LIBRARY_ERROR_FAILED:
      return "Internal error in a support library.";
    case NMB_LIBRARY_ERROR_TOO_LAZY:
      return "This feature is not implemented in the support library.";
    case NMB_LIBRARY_ERROR_INIT:
      return "Could not initialise a support library.";
    case NMB_LIBRARY_ERROR_SHUTDOWN:
      return "Could not close a support library.";
    case NMB_LIBRARY_ERROR_SETTINGS:
      return "Could not configure a support library.";
    case NMB_LIBRARY_ERROR_ENCODE:
      return "Encoding error.";
    // Zero, negative codes and the end marker 7 have no text and give null.
    default:
      return nullptr;
  }
}

// Resource codes run from 1 to 15. Opening has three separate codes, for reading, writing and
// both, so a caller can report which access failed without building its own sentence.
const char *resource_text (gint code)
{
  switch (code) {
    case NMB_RESOURCE_ERROR_FAILED:
      return "Internal error in a resource.";
    case NMB_RESOURCE_ERROR_TOO_LAZY:
      return "This feature is not implemented for the resource.";
    case NMB_RESOURCE_ERROR_NOT_FOUND:
      return "Resource not found.";
    case NMB_RESOURCE_ERROR_BUSY:
      return "Resource busy or not available.";
    case NMB_RESOURCE_ERROR_OPEN_READ:
      return "Could not open resource for reading.";
    case NMB_RESOURCE_ERROR_OPEN_WRITE:
      return "Could not open resource for writing.";
    case NMB_RESOURCE_ERROR_OPEN_READ_WRITE:
      return "Could not open resource for reading and writing.";
    case NMB_RESOURCE_ERROR_CLOSE:
      return "Could not close resource.";
    case NMB_RESOURCE_ERROR_READ:
      return "Could not read from resource.";
    case NMB_RESOURCE_ERROR_WRITE:
      return "Could not write to resource.";
    case NMB_RESOURCE_ERROR_SEEK:
      return "Could not seek in resource.";
    case NMB_RESOURCE_ERROR_SYNC:
      return "Could not synchronize on resource.";
    case NMB_RESOURCE_ERROR_SETTINGS:
      return "Could not get or set settings on resource.";
    case NMB_RESOURCE_ERROR_NO_SPACE_LEFT:
      return "No space left on the resource.";
    case NMB_RESOURCE_ERROR_NOT_AUTHORIZED:
      return "Not authorized to access resource.";
    // The end marker 16 and foreign numbers give null, which becomes the generic domain text.
    default:
      return nullptr;
  }
}

// Stream codes run from 1 to 13. The two decryption codes differ in cause:
// NMB_STREAM_ERROR_DECRYPT says decryption is not supported, NMB_STREAM_ERROR_DECRYPT_NOKEY that
// no suitable key was supplied.
const char *stream_text (gint code)
{
  switch (code) {
    case NMB_STREAM_ERROR_FAILED:
      return "Internal data stream error.";
    case NMB_STREAM_ERROR_TOO_LAZY:
      return "This stream feature is not implemented.";
    case NMB_STREAM_ERROR_NOT_IMPLEMENTED:
      return "Element does not implement handling of this stream.";
    case NMB_STREAM_ERROR_TYPE_NOT_FOUND:
      return "Could not determine type of stream.";
    case NMB_STREAM_ERROR_WRONG_TYPE:
      return "The stream is of a different type than handled by this element.";
    case NMB_STREAM_ERROR_CODEC_NOT_FOUND:
      return "There is no codec present that can handle the stream's type.";
    case NMB_STREAM_ERROR_DECODE:
      return "Could not decode stream.";
    case NMB_STREAM_ERROR_ENCODE:
      return "Could not encode stream.";
    case NMB_STREAM_ERROR_DEMUX:
      return "Could not demultiplex stream.";
    case NMB_STREAM_ERROR_MUX:
      return "Could not multiplex stream.";
    case NMB_STREAM_ERROR_FORMAT:
      return "The stream is in the wrong format.";
    case NMB_STREAM_ERROR_DECRYPT:
      return "The stream is encrypted and decryption is not supported.";
    case NMB_STREAM_ERROR_DECRYPT_NOKEY:
      return "The stream is encrypted and cannot be decrypted because no suitable key has been supplied.";
    // The end marker 14 falls through to null with the other numbers that have no text.
    default:
      return nullptr;
  }
}

// Parse codes start at 0, unlike the other four domains, so a zero code has a real text here: the
// syntax error.
const char *parse_text (gint code)
{
  switch (code) {
    case NMB_PARSE_ERROR_SYNTAX:
      return "Syntax error in the pipeline description.";
    case NMB_PARSE_ERROR_NO_SUCH_ELEMENT:
      return "No such element.";
    case NMB_PARSE_ERROR_NO_SUCH_PROPERTY:
      return "No such property.";
    case NMB_PARSE_ERROR_LINK:
      return "Could not link elements.";
    case NMB_PARSE_ERROR_COULD_NOT_SET_PROPERTY:
      return "Could not set property.";
    case NMB_PARSE_ERROR_EMPTY_BIN:
      return "Empty bin.";
    case NMB_PARSE_ERROR_EMPTY:
      return "Empty pipeline description.";
    case NMB_PARSE_ERROR_DELAYED_LINK:
      return "Could not link elements later.";
    // This enum has no end marker, so null is returned just for numbers outside 0 to 7.
    default:
      return nullptr;
  }
}

} // namespace

extern "C" {

// The quark is the identity of the domain: GLib returns the same number for the same string
// throughout the process, so callers can compare domains as integers.
GQuark nmb_core_error_quark (void)
{
  // The static variant keeps the pointer and makes no copy, which is right for a literal that
  // lives as long as the code does.
  return g_quark_from_static_string ("nmb-core-error-quark");
}

// The string must stay distinct from those of the other domains; two equal strings would yield one
// quark and merge the domains in nmb_error_get_message.
GQuark nmb_library_error_quark (void)
{
  return g_quark_from_static_string ("nmb-library-error-quark");
}

// The first call interns the string and later calls find it again, so no initialisation has to run
// before the domain is used.
GQuark nmb_resource_error_quark (void)
{
  return g_quark_from_static_string ("nmb-resource-error-quark");
}

// Quark numbers depend on the order of interning in a process, so the string is the stable form to
// store or send, not the number.
GQuark nmb_stream_error_quark (void)
{
  return g_quark_from_static_string ("nmb-stream-error-quark");
}

// The fallback text of nmb_error_get_message prints this string, so changing it changes visible
// messages as well as the domain.
GQuark nmb_parse_error_quark (void)
{
  return g_quark_from_static_string ("nmb-parse-error-quark");
}

// Registers the core codes as an enum type, which lets generic code such as nmb_enum_to_string
// print code 12 as "missing-plugin".
GType nmb_core_error_get_type (void)
{
  // The table is static because GLib keeps using the registered array and does not copy it. The
  // last entry ends the array for code that walks it.
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_CORE_ERROR_FAILED, "failed"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_TOO_LAZY, "too-lazy"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_NOT_IMPLEMENTED, "not-implemented"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_STATE_CHANGE, "state-change"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_PAD, "pad"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_THREAD, "thread"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_NEGOTIATION, "negotiation"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_EVENT, "event"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_SEEK, "seek"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_CAPS, "caps"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_TAG, "tag"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_MISSING_PLUGIN, "missing-plugin"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_CLOCK, "clock"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_DISABLED, "disabled"),
                                      NMB_ENUM_VALUE (NMB_CORE_ERROR_NUM_ERRORS, "num-errors"),
                                      NMB_ENUM_VALUES_END};
  // The id must outlive the call, since it carries the result of the registration from one call to
  // the next. Each type has its own.
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbCoreError", values);
}

// Nicks need to be unique within one type but may repeat between types, as "failed", "too-lazy"
// and "settings" do.
GType nmb_library_error_get_type (void)
{
  // The end marker is registered too, so the text "num-errors" reads back as 7 for this type.
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_LIBRARY_ERROR_FAILED, "failed"),
                                      NMB_ENUM_VALUE (NMB_LIBRARY_ERROR_TOO_LAZY, "too-lazy"),
                                      NMB_ENUM_VALUE (NMB_LIBRARY_ERROR_INIT, "init"),
                                      NMB_ENUM_VALUE (NMB_LIBRARY_ERROR_SHUTDOWN, "shutdown"),
                                      NMB_ENUM_VALUE (NMB_LIBRARY_ERROR_SETTINGS, "settings"),
                                      NMB_ENUM_VALUE (NMB_LIBRARY_ERROR_ENCODE, "encode"),
                                      NMB_ENUM_VALUE (NMB_LIBRARY_ERROR_NUM_ERRORS, "num-errors"),
                                      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbLibraryError", values);
}

// A code missing from this table would still have its sentence from resource_text, but would print
// as a bare number through nmb_enum_to_string.
GType nmb_resource_error_get_type (void)
{
  // Nicks are the text form of the codes, so renaming one breaks text written with the old nick.
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_FAILED, "failed"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_TOO_LAZY, "too-lazy"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_NOT_FOUND, "not-found"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_BUSY, "busy"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_OPEN_READ, "open-read"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_OPEN_WRITE, "open-write"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_OPEN_READ_WRITE, "open-read-write"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_CLOSE, "close"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_READ, "read"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_WRITE, "write"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_SEEK, "seek"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_SYNC, "sync"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_SETTINGS, "settings"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_NO_SPACE_LEFT, "no-space-left"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_NOT_AUTHORIZED, "not-authorized"),
                                      NMB_ENUM_VALUE (NMB_RESOURCE_ERROR_NUM_ERRORS, "num-errors"),
                                      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbResourceError", values);
}

// The type name given at registration has to be unique in the process, because GObject finds types
// by name.
GType nmb_stream_error_get_type (void)
{
  // The entries follow the order of the enum, which makes it easy to compare the table with the
  // header; lookups by number do not depend on it.
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_STREAM_ERROR_FAILED, "failed"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_TOO_LAZY, "too-lazy"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_NOT_IMPLEMENTED, "not-implemented"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_TYPE_NOT_FOUND, "type-not-found"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_WRONG_TYPE, "wrong-type"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_CODEC_NOT_FOUND, "codec-not-found"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_DECODE, "decode"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_ENCODE, "encode"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_DEMUX, "demux"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_MUX, "mux"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_FORMAT, "format"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_DECRYPT, "decrypt"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_DECRYPT_NOKEY, "decrypt-nokey"),
                                      NMB_ENUM_VALUE (NMB_STREAM_ERROR_NUM_ERRORS, "num-errors"),
                                      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbStreamError", values);
}

// The table has no "num-errors" entry because the parse enum has no end marker.
GType nmb_parse_error_get_type (void)
{
  static const GEnumValue values[] = {NMB_ENUM_VALUE (NMB_PARSE_ERROR_SYNTAX, "syntax"),
                                      NMB_ENUM_VALUE (NMB_PARSE_ERROR_NO_SUCH_ELEMENT, "no-such-element"),
                                      NMB_ENUM_VALUE (NMB_PARSE_ERROR_NO_SUCH_PROPERTY, "no-such-property"),
                                      NMB_ENUM_VALUE (NMB_PARSE_ERROR_LINK, "link"),
                                      NMB_ENUM_VALUE (NMB_PARSE_ERROR_COULD_NOT_SET_PROPERTY, "could-not-set-property"),
                                      NMB_ENUM_VALUE (NMB_PARSE_ERROR_EMPTY_BIN, "empty-bin"),
                                      NMB_ENUM_VALUE (NMB_PARSE_ERROR_EMPTY, "empty"),
                                      NMB_ENUM_VALUE (NMB_PARSE_ERROR_DELAYED_LINK, "delayed-link"),
                                      NMB_ENUM_VALUES_END};
  static gsize id = 0;
  return nmb::priv::enum_type_once (id, "NmbParseError", values);
}

// Returns a new string in both branches, so the caller frees it with g_free without knowing
// whether the code was recognised.
gchar *nmb_error_get_message (GQuark domain, gint code)
{
  const char *text = nullptr;
  // Quarks come from function calls and are not constants, so a chain of comparisons is used where
  // a switch cannot be. An unrecognised domain matches no branch and leaves text null.
  if (domain == NMB_CORE_ERROR)
    text = core_text (code);
  else if (domain == NMB_LIBRARY_ERROR)
    text = library_text (code);
  else if (domain == NMB_RESOURCE_ERROR)
    text = resource_text (code);
  else if (domain == NMB_STREAM_ERROR)
    text = stream_text (code);
  else if (domain == NMB_PARSE_ERROR)
    text = parse_text (code);
  // Covers an unknown domain and an unknown code alike, and the text names just the domain. Core
  // code 15 gives "No error message for domain nmb-core-error-quark."
  if (text == nullptr)
    return g_strdup_printf ("No error message for domain %s.", g_quark_to_string (domain));
  return g_strdup (text);
}

} // extern "C"
