#include "accessunits.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vvdectest {

namespace {

constexpr int kAccessUnitDelimiter = 20;

bool is_random_access (int nal_type)
{
  return nal_type >= 7 && nal_type <= 10; /* IDR_W_RADL, IDR_N_LP, CRA, GDR */
}

} // namespace

Bytes read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  if (!in)
    throw std::runtime_error ("cannot read " + path);
  return Bytes (std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char> ());
}

void write_file (const std::string &path, const Bytes &bytes)
{
  std::ofstream out (path, std::ios::binary);
  out.write (reinterpret_cast<const char *> (bytes.data ()), (std::streamsize)bytes.size ());
  if (!out)
    throw std::runtime_error ("cannot write " + path);
}

std::vector<AccessUnit> split_access_units (const Bytes &s)
{
  std::vector<AccessUnit> units;
  size_t unit_start = 0;
  bool random_access = false;
  for (size_t i = 0; i + 4 < s.size (); i++) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1)
      continue;
    const int type = s[i + 4] >> 3;
    /* A four-byte start code belongs to the unit it opens. */
    const size_t nal_start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
    if (type == kAccessUnitDelimiter && nal_start > unit_start) {
      units.push_back ({Bytes (s.begin () + (long)unit_start, s.begin () + (long)nal_start), random_access});
      unit_start = nal_start;
      random_access = false;
    }
    random_access = random_access || is_random_access (type);
    i += 2;
  }
  if (unit_start < s.size ())
    units.push_back ({Bytes (s.begin () + (long)unit_start, s.end ()), random_access});
  return units;
}

Bytes join (const std::vector<AccessUnit> &units, size_t first, size_t end)
{
  Bytes out;
  for (size_t i = first; i < units.size () && i < end; i++)
    out.insert (out.end (), units[i].bytes.begin (), units[i].bytes.end ());
  return out;
}

std::string stream_path (const std::string &name)
{
  return std::string (VVDEC_TEST_DATA_DIR) + "/" + name;
}

} // namespace vvdectest
