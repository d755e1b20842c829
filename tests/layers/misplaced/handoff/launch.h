// Fixture for scripts/check-layers.py: the launch and the extraction including each other.
#include "extract/temporary_copy.h"
