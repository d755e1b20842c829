// Fixture for scripts/check-layers.py: the command line including the launch, the stage above it
// in the same top folder.
#include "handoff/launch.h"
