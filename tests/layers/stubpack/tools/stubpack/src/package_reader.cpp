// stubpack reaching past the layers it may use: extract's platform half and a runtime header
// with code behind it are reported; the decoder, the format's rules and the texts are not.
#include "extract/core/stream_driver.h"
#include "extract/payload_decoding.h"
#include "package/package_layout.h"
#include "runtime/fatal_messages.h"
#include "runtime/memory.h"
