/* What the runner asks of the layers above it: monitors for the pipelines it sees created, the
 * elements it registers, the configuration entries and the overrides. The library's initialisation fills
 * these in before it makes its default runner, and a runner made first initialises the library
 * before it asks anything of them. */
#pragma once

#include <glib.h>
#include <nmb/pipeline.h>
#include <nmb/validate/runner.h>

namespace nmb::validate {

struct RunnerHooks {
  /* The monitor of @pipeline reporting to @runner (a new reference to a GObject), or NULL. */
  gpointer (*monitor_pipeline) (NmbPipeline *pipeline, NmbValidateRunner *runner);
  /* Registers the elements that pipelines under validation may use. */
  void (*register_elements) ();
  /* The library's own configuration entries, counted as used; the list and its entries belong
   * to the library. */
  GList *(*config) ();
  /* Every configuration entry, uncounted, as a new list; free the list only. */
  GList *(*all_config) ();
  /* A new list of new references to the registered overrides. */
  GList *(*overrides) ();
};

/* @hooks must live as long as the library. */
void set_runner_hooks (const RunnerHooks *hooks);

} // namespace nmb::validate
