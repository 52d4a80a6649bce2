// The Markdown documentation of an action type, printed when an action type is the source object
// of nmb_validate_printf().
#include <algorithm>
#include <cstring>
#include <string>

#include "nmb/validate/action-type.h"
#include "nmb/validate/base/private.h"

namespace {

// What GLib's formatter writes for an absent string; kept so documentation reads the same.
constexpr const char *kAbsent = "(null)";

// Absent pieces of an entry are left out, but an optional parameter gets a default line in any
// case, which reads "(null)" when def is NULL.
void append_parameter (std::string &doc, const NmbValidateActionParameter &param)
{
  doc += nmb::validate::format ("\n\n#### `%s` (_%s_)\n\n", param.name, param.mandatory ? "mandatory" : "optional");
  // A NULL description writes nothing, while an empty one is announced as "__No description__".
  if (param.description)
    doc += *param.description ? param.description : "__No description__";
  if (param.possible_variables) {
    doc += "\n\n**Possible variables**:\n\n  * ";
    // Each line end starts a new bullet, so "a\nb" becomes two bullets with a blank line between
    // them.
    for (const char *c = param.possible_variables; *c; ++c) {
      if (*c == '\n')
        doc += "\n\n  * ";
      else
        doc.push_back (*c);
    }
  }
  if (param.types)
    doc += nmb::validate::format ("\n\n**Possible types**: `%s`", param.types);
  if (!param.mandatory)
    doc += nmb::validate::format ("\n\n**Default**: %s", param.def ? param.def : kAbsent);
  doc += "\n\n---";
}

// Mandatory parameters first, each group in byte order of names. The array keeps this order.
void sort_parameters (NmbValidateActionType *type)
{
  if (!type->parameters)
    return;
  // The count stops at the entry with a NULL name. That terminator stays out of the sorted range,
  // so it remains last and strcmp is not handed its NULL name.
  gsize n = 0;
  while (type->parameters[n].name)
    ++n;
  std::stable_sort (type->parameters, type->parameters + n,
                    [] (const NmbValidateActionParameter &a, const NmbValidateActionParameter &b) {
                      if (a.mandatory != b.mandatory)
                        return a.mandatory && !b.mandatory;
                      return strcmp (a.name, b.name) < 0;
                    });
}

} // namespace

gchar *nmb::validate::action_type_get_documentation (NmbValidateActionType *type)
{
  // Types whose names start with "priv_" get an empty string. It is allocated like the full text,
  // so the caller frees the result in either case.
  if (g_str_has_prefix (type->name, "priv_"))
    return g_strdup ("");

  const bool is_config = nmb::validate::action_type_is_config (type);
  std::string doc = nmb::validate::format ("\n## %s\n\n", type->name);
  doc += nmb::validate::format ("\n``` validate-scenario\n%s,", type->name);

  // Sorting comes before both loops below, so the synopsis and the parameter sections list the
  // same order.
  sort_parameters (type);
  // Tells whether a separator is due: the playback-time line needs a comma before it only when a
  // parameter was written.
  bool wrote_parameter = false;
  if (type->parameters) {
    for (NmbValidateActionParameter *p = type->parameters; p->name; ++p) {
      if (wrote_parameter)
        doc += ",";
      doc += "\n    ";
      if (!p->mandatory)
        doc += "[";
      doc += p->name;
      if (p->types)
        doc += nmb::validate::format ("=(%s)", p->types);
      if (!p->mandatory)
        doc += "]";
      wrote_parameter = true;
    }
  }
  if (!is_config) {
    if (wrote_parameter)
      doc += ",";
    doc += "\n    [playback-time=(double,string)]";
  }
  doc += ";\n```\n";
  doc += nmb::validate::format ("\n%s", type->description ? type->description : kAbsent);
  doc += nmb::validate::format ("\n\n**Implementer namespace**: %s",
                                type->implementer_namespace ? type->implementer_namespace : kAbsent);
  if (is_config)
    doc += "\n * Is config action (meaning it will be executing right at the beginning of the "
           "execution of the pipeline)";
  // A config type without parameters gets no heading. For other types the heading is needed even
  // then, because playback-time and on-message follow it.
  if (!is_config || type->parameters)
    doc += "\n\n### Parameters";
  if (type->parameters) {
    for (NmbValidateActionParameter *p = type->parameters; p->name; ++p)
      append_parameter (doc, *p);
  }
  // Config types run as soon as their structure is read, so a time or a message to wait for is
  // documented for the other types only.
  if (!is_config) {
    const NmbValidateActionParameter playback_time = {
        "playback-time",
        "The playback time at which the action will be executed",
        FALSE,
        "double,string",
        "`position`: The current position in the stream\n`duration`: The duration of the stream",
        "0.0",
        nullptr,
        {}};
    append_parameter (doc, playback_time);
    doc += nmb::validate::format ("\n\n#### `%s` (_%s_)\n\n", "on-message", "optional");
    doc += "Specify on what message type the action will be executed.\n If both 'playback-time' and "
           "'on-message' is specified, the action will be executed\n on whatever happens first.";
    doc += nmb::validate::format ("\n\n**Possible types**: `%s`", "string");
    doc += nmb::validate::format ("\n\n**Default**: %s", kAbsent);
    doc += "\n\n---";
  }
  if (type->flags & NMB_VALIDATE_ACTION_TYPE_CAN_BE_OPTIONAL) {
    // The empty strings printed through "%-32s" are padded to 32 blanks, which lines the
    // continuation lines up in a column.
    doc += nmb::validate::format (
        "\n     optional                   : Don't raise an error if this action hasn't been "
        "executed or failed\n%-32s  ### Possible types:\n%-32s    boolean\n%-32s  Default: false",
        "", "", "");
  } else if (!type->parameters) {
    // Registration gives a non-config type at least an array of empty entries, so NULL parameters
    // here mean a config type.
    doc += "\n\n  ### No Parameters";
  }
  return g_strdup (doc.c_str ());
}
