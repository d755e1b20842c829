// Fixture for scripts/check-layers.py: an include upwards, from the runtime to the loader.
#include "loader/main_sequence.h"
