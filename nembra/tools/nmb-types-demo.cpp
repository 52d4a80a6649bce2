/* A short tour of the value types: caps negotiation in miniature (intersect, then fixate), a
 * structure read from text and printed back, and what a malformed text reports. */
#include <nmb/caps.h>
#include <nmb/structure.h>

#include <cstdio>

namespace {

// The caps are only read; the text made from them is owned here and freed after printing.
void show_caps (const char *label, const NmbCaps *caps)
{
  gchar *text = nmb_caps_to_string (caps);
  printf ("  %-22s %s\n", label, text);
  g_free (text);
}

} // namespace

int main (int argc, char **argv)
{
  // The first argument replaces the source caps and the second the sink caps. With the defaults,
  // the intersection keeps NV12, width 320 to 1920 and the rates 25/1 and 30/1. Height stays 16 to
  // 2160 because the sink does not mention it, and audio/x-raw drops out for lack of a partner.
  const char *src_text = argc > 1 ? argv[1]
                                  : "video/x-raw, format=(string){ I420, NV12 }, width=(int)[ 16, 4096 ], "
                                    "height=(int)[ 16, 2160 ], framerate=(fraction)[ 0/1, 60/1 ]";
  const char *sink_text = argc > 2 ? argv[2]
                                   : "video/x-raw, format=(string)NV12, width=(int)[ 320, 1920 ], "
                                     "framerate=(fraction){ 25/1, 30/1 }; audio/x-raw";

  GError *error = nullptr;
  nmb::CapsRef src (nmb_caps_from_string_full (src_text, &error));
  // Parsed only if the first text was accepted, so error describes the first failure and is not
  // written twice.
  nmb::CapsRef sink (src ? nmb_caps_from_string_full (sink_text, &error) : nullptr);
  if (!src || !sink) {
    fprintf (stderr, "could not read caps: %s\n", error->message);
    g_error_free (error);
    return 1;
  }

  printf ("Caps negotiation\n");
  show_caps ("source offers:", src.get ());
  show_caps ("sink accepts:", sink.get ());
  nmb::CapsRef common (nmb_caps_intersect (src.get (), sink.get ()));
  show_caps ("both can do:", common.get ());
  if (nmb_caps_is_empty (common.get ())) {
    printf ("  no common format\n");
    return 1;
  }
  // Fixating consumes a reference, so it is given an extra one and common keeps its own.
  nmb::CapsRef fixed (nmb_caps_fixate (nmb_caps_ref (common.get ())));
  show_caps ("fixated:", fixed.get ());
  printf ("  %-22s %s\n", "fixed caps are fixed:", nmb_caps_is_fixed (fixed.get ()) ? "yes" : "no");

  printf ("\nStructure text\n");
  nmb::StructurePtr s (
      nmb_structure_new_from_string ("seek, rate=1.5, start=(NmbClockTime)2000000000, flags=\"accurate+flush\", "
                                     "tracks={ [video, id=0], [audio, id=1, lang=en] }"));
  gchar *text = nmb_structure_to_string (s.get ());
  printf ("  printed: %s\n", text);
  g_free (text);
  // Visits the top-level fields by index: rate, start, flags and tracks. The nested track
  // structures print as part of the tracks value.
  for (gint i = 0; i < nmb_structure_n_fields (s.get ()); i++) {
    const gchar *name = nmb_structure_nth_field_name (s.get (), i);
    const GValue *v = nmb_structure_get_value (s.get (), name);
    gchar *value = nmb_value_serialize (v);
    printf ("  %-8s %-14s %s\n", name, g_type_name (G_VALUE_TYPE (v)), value);
    g_free (value);
  }

  printf ("\nMalformed text\n");
  // The range lacks its closing bracket, so this text is meant to be refused. error is still null
  // here, since both earlier parses succeeded.
  const char *bad = "video/x-raw, width=(int)[ 16, 4096";
  NmbCaps *none = nmb_caps_from_string_full (bad, &error);
  printf ("  %s\n  -> %s\n", bad, none ? "accepted?" : error->message);
  g_clear_error (&error);
  if (none)
    nmb_caps_unref (none);
  return 0;
}
