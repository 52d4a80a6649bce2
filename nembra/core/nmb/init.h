/* Framework start-up and shut-down. nmb_init reads the environment (debug threshold, plug-in
 * path, tracers) and loads plug-ins; types never depend on it having run. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define NMB_INIT_ERROR (nmb_init_error_quark ())
GQuark nmb_init_error_quark (void);

typedef enum { NMB_INIT_ERROR_FAILED, NMB_INIT_ERROR_BAD_OPTION } NmbInitError;

/* Takes the framework's own options out of argv (argc/argv may be NULL):
 *   --nmb-debug=LIST, --nmb-debug-level=LEVEL, --nmb-debug-no-color, --nmb-plugin-path=PATHS,
 *   --nmb-disable-registry-fork, --nmb-version
 * (each "--opt=value" or "--opt value"). Later calls only strip options. */
gboolean nmb_init_check (int *argc, char ***argv, GError **error);
/* As nmb_init_check; an error is printed on standard error and ends the process with status 1. */
void nmb_init (int *argc, char ***argv);
gboolean nmb_is_initialized (void);
/* Drops the tracers and the default registry. Plug-in code stays loaded. */
void nmb_deinit (void);

void nmb_version (guint *major, guint *minor, guint *micro, guint *nano);
/* "Nembra 1.27.1"; newly allocated. */
gchar *nmb_version_string (void);

/* The folder the core library was loaded from's "nembra-1.0" sub-folder: the default place of
 * the stand-in's own plug-ins. Newly allocated. */
gchar *_nmb_init_get_default_plugin_dir (void);

/* Monotonic time (µs) of the first initialisation; dot-file time stamps count from it. */
gint64 _nmb_init_get_start_time (void);

G_END_DECLS
