/* Umbrella header of nembra-1.0: include this one, or the header of the concept you use. */
#pragma once
