/* The element's debug category, "vvdec". */
#pragma once

#include <nmb/debug.h>

NMB_DEBUG_CATEGORY_EXTERN (nmb_vvdec_debug);
#define NMB_CAT_DEFAULT nmb_vvdec_debug
