/* Properties of the curl sinks that stand for one field of the instance. Each is declared once,
 * with the field it lives in and how a change is logged; one setter, one getter and one free
 * serve them all, so a sink class lists its properties and nothing else. */
#pragma once

#include <glib-object.h>
#include <nmb/debug.h>

namespace nmb::curl {

enum FieldFlags : unsigned {
  kFieldPlain = 0,
  /* A password or passphrase: a change is logged without its value. */
  kFieldSecret = 1u << 0,
  /* A URL that may carry user information: logged and read back without it. */
  kFieldUrl = 1u << 1,
  /* May change in PAUSED and PLAYING too (the others only in NULL and READY). */
  kFieldWhileRunning = 1u << 2,
};

/* Runs with the object lock held, after the field took a new value. */
using FieldChanged = void (*) (GObject *object);

/* Installs pspec as property prop_id of klass, standing for the field at offset in the instance:
 * a gchar * (owned by the instance), gboolean, gint or enum field after the spec's value type.
 * log_name names the field in the debug line (in category) that records a change. */
void install_field_property (GObjectClass *klass, guint prop_id, GParamSpec *pspec, glong offset, const char *log_name,
                             NmbDebugCategory *category, unsigned flags = kFieldPlain, FieldChanged changed = nullptr);

/* Sets or reads the field pspec stands for, with the object lock held; false (with GLib's warning)
 * when it stands for none. */
bool set_field_property_unlocked (GObject *object, GParamSpec *pspec, const GValue *value);
bool get_field_property_unlocked (GObject *object, GParamSpec *pspec, GValue *value);

/* Frees the string fields of every field property of the object's class and its parents. */
void free_field_properties (GObject *object);

/* In PAUSED or PLAYING (running), a property without kFieldWhileRunning may not change: true,
 * with a warning, when pspec is one. */
bool refused_while_running (GObject *object, GParamSpec *pspec, bool running);

/* set_property and get_property of a class whose properties are all field properties. The first
 * ignores every change in PAUSED and PLAYING; the second refuses, with a warning, those that may
 * not change then. */
void field_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
void field_set_property_while_running (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec);
void field_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec);

} // namespace nmb::curl
