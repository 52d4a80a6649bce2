/* The playback utilities library, nmbpbutils-1.0. */
#pragma once

#include <nmb/pbutils/discoverer-info.h>
#include <nmb/pbutils/discoverer.h>
