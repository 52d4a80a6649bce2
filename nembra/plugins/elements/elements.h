/* The stand-in element types, registered by the plug-in's init. */
#pragma once

#include <glib-object.h>

/* Declares the type getters, with C linkage, that registration needs to reach each element. The
   first call of a getter made by G_DEFINE_TYPE registers its type; instance structures such as
   NmbCapsFilter stay private to their sources. */
G_BEGIN_DECLS

GType nmb_fake_src_get_type (void);
GType nmb_fake_sink_get_type (void);
GType nmb_fake_video_sink_get_type (void);
GType nmb_auto_video_sink_get_type (void);
GType nmb_auto_audio_sink_get_type (void);
GType nmb_identity_get_type (void);
GType nmb_queue_get_type (void);
GType nmb_tee_get_type (void);
GType nmb_caps_filter_get_type (void);
GType nmb_file_src_get_type (void);
GType nmb_file_sink_get_type (void);
GType nmb_test_video_src_get_type (void);
GType nmb_test_audio_src_get_type (void);
GType nmb_fault_injector_get_type (void);
GType nmb_codec_fault_injector_get_type (void);

G_END_DECLS
