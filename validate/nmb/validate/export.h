/* Marks the declarations the shared library exports. The library is built with hidden visibility,
 * so its public C API carries this and nothing else leaves it: internal helpers stay free to
 * change without breaking programs linked against an older build. */
#pragma once

#if defined(__GNUC__)
#define NMB_VALIDATE_API __attribute__ ((visibility ("default")))
#else
#define NMB_VALIDATE_API
#endif
