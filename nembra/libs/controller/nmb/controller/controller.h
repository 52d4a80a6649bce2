/* Everything of the controller library. */
#pragma once
#include <nmb/controller/controlbinding.h>
#include <nmb/controller/controlsource.h>
#include <nmb/controller/directcontrolbinding.h>
#include <nmb/controller/interpolationcontrolsource.h>
#include <nmb/controller/objectcontrol.h>
#include <nmb/controller/timedvaluecontrolsource.h>
