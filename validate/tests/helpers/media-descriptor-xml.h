// Descriptor XML described as plain values, so that a test can state a file and change one thing
// in it. Values that may be "unknown" or very large are kept as text.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test {

// Values kept as text are written into their attributes as they stand, so a test can put a
// non-number there. The default stop and duration are 2^64-1, the largest value a uint64_t holds.
struct XmlSegment {
  int next_frame_id = 0;
  int flags = 0;
  std::string rate = "1.000000";
  std::string applied_rate = "1.000000";
  int format = 3; // TIME
  uint64_t base = 0, offset = 0, start = 0;
  std::string stop = "18446744073709551615";
  uint64_t time = 0, position = 0;
  std::string duration = "18446744073709551615";
};

// The id and the three times start empty and are written as empty attributes unless a test sets
// them; frame_at() fills them. The default duration of 100000000 equals the step between two
// frames of frame_at(), so such frames follow each other without a gap.
struct XmlFrame {
  std::string id;
  std::string pts, dts, duration = "100000000", running_time;
  std::string offset = "18446744073709551615", offset_end = "18446744073709551615";
  std::string is_keyframe = "true";
  std::string checksum = "d41d8cd98f00b204e9800998ecf8427e";
};

// With no tags the stream gets no tags element at all, whereas an empty segment list still gives
// an empty segments element.
struct XmlStream {
  std::string id;
  std::string caps = "video/x-raw, format=(string)GRAY8, width=(int)4, height=(int)4";
  std::string padname = "src_0";
  std::vector<XmlSegment> segments;
  std::vector<XmlFrame> frames;
  std::vector<std::string> tags; // tag list texts
};

// The default duration is the length of 20 frames from frame_at(): 20 * 100000000 = 2000000000.
struct XmlFile {
  std::string uri = "file:///media/clip.toy";
  std::string duration = "2000000000";
  bool seekable = true;
  int frame_detection = 1;
  std::vector<XmlStream> streams;
  std::vector<std::string> tags; // file-level tag list texts
};

// The length of -1 makes GLib read up to the terminating NUL. The escaped text is a new
// allocation, copied before it is freed.
inline std::string xml_escape (const std::string &text)
{
  gchar *escaped = g_markup_escape_text (text.c_str (), -1);
  std::string out = escaped;
  g_free (escaped);
  return out;
}

// Frame @id of a stream with one frame every 100 ms, keyed every @gop frames.
inline XmlFrame frame_at (uint64_t id, int gop = 5)
{
  XmlFrame f;
  f.id = std::to_string (id);
  // Decoding and presentation times are equal, so the frames are never reordered. Frame 7 gets
  // 700000000 for all three.
  f.pts = f.dts = f.running_time = std::to_string (id * 100000000ull);
  // With a gop of 5, frames 0, 5 and 10 are key frames and 1 to 4 are not; a gop of 1 makes each
  // frame one. The gop must not be 0, as it is the divisor.
  f.is_keyframe = (id % gop) ? "false" : "true";
  f.checksum = "frame-" + std::to_string (id);
  return f;
}

// Joins the elements in a fixed order and checks none of the values, so a test can state a file
// that contradicts itself. The text ends without a newline.
inline std::string to_xml (const XmlFile &file)
{
  std::string out = "<file duration=\"" + file.duration + "\" frame-detection=\"" +
                    std::to_string (file.frame_detection) + "\" skip-parsers=\"0\" uri=\"" + xml_escape (file.uri) +
                    "\" seekable=\"" + (file.seekable ? "true" : "false") + "\">\n";
  out += "  <streams caps=\"\">\n";
  for (const XmlStream &s : file.streams) {
    out += "    <stream padname=\"" + xml_escape (s.padname) + "\" caps=\"" + xml_escape (s.caps) + "\" id=\"" +
           xml_escape (s.id) + "\">\n";
    out += "      <segments>\n";
    for (const XmlSegment &g : s.segments)
      out += "        <segment next-frame-id=\"" + std::to_string (g.next_frame_id) + "\" flags=\"" +
             std::to_string (g.flags) + "\" rate=\"" + g.rate + "\" applied-rate=\"" + g.applied_rate + "\" format=\"" +
             std::to_string (g.format) + "\" base=\"" + std::to_string (g.base) + "\" offset=\"" +
             std::to_string (g.offset) + "\" start=\"" + std::to_string (g.start) + "\" stop=\"" + g.stop +
             "\" time=\"" + std::to_string (g.time) + "\" position=\"" + std::to_string (g.position) +
             "\" duration=\"" + g.duration + "\"/>\n";
    out += "      </segments>\n";
    // Of the frame values only the checksum is escaped; the others must already be valid inside a
    // quoted attribute.
    for (const XmlFrame &f : s.frames)
      out += "       <frame duration=\"" + f.duration + "\" id=\"" + f.id + "\" is-keyframe=\"" + f.is_keyframe +
             "\" offset=\"" + f.offset + "\" offset-end=\"" + f.offset_end + "\" pts=\"" + f.pts + "\" dts=\"" + f.dts +
             "\" running-time=\"" + f.running_time + "\" checksum=\"" + xml_escape (f.checksum) + "\"/>\n";
    if (!s.tags.empty ()) {
      out += "      <tags>\n";
      for (const std::string &t : s.tags)
        out += "        <tag content=\"" + xml_escape (t) + "\"/>\n";
      out += "      </tags>\n";
    }
    out += "    </stream>\n";
  }
  out += "  </streams>\n";
  if (!file.tags.empty ()) {
    out += "  <tags>\n";
    for (const std::string &t : file.tags)
      out += "    <tag content=\"" + xml_escape (t) + "\"/>\n";
    out += "  </tags>\n";
  }
  out += "</file>";
  return out;
}

} // namespace test
