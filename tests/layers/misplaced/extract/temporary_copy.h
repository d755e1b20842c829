// Fixture for scripts/check-layers.py: the other half of the circle.
#include "handoff/launch.h"
