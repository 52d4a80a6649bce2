/* Flags the framework adds to GParamSpec flags. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/* The property may be driven by a control binding. */
#define NMB_PARAM_CONTROLLABLE (1 << (G_PARAM_USER_SHIFT + 1))
/* The property may be changed in READY, PAUSED or PLAYING. */
#define NMB_PARAM_MUTABLE_READY (1 << (G_PARAM_USER_SHIFT + 2))
#define NMB_PARAM_MUTABLE_PAUSED (1 << (G_PARAM_USER_SHIFT + 3))
#define NMB_PARAM_MUTABLE_PLAYING (1 << (G_PARAM_USER_SHIFT + 4))
/* The value is a secret (a password, a key): graphs, inspection and logs never show it. */
#define NMB_PARAM_SECRET (1 << (G_PARAM_USER_SHIFT + 5))
/* First bit free for element-specific flags. */
#define NMB_PARAM_USER_SHIFT (1 << (G_PARAM_USER_SHIFT + 8))

/* TRUE for a property flagged NMB_PARAM_SECRET or whose name reads like one. */
gboolean nmb_param_spec_is_secret (GParamSpec *pspec);

/* TRUE for a property name that reads like a secret ("password", "passwd", "passphrase",
 * "secret", "credentials", "token", "private-key", "user-pw", "proxy-pw"...), whatever its case
 * and "-"/"_" spelling. For callers that know a property only by its name. */
gboolean nmb_param_name_is_secret (const gchar *name);

G_END_DECLS
