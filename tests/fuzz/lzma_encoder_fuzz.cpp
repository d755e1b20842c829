// stubpack's LZMA1 encoder (the LZMA SDK's LzmaEnc) against the loader's driver; the checks and
// the input's layout are in tests/fuzz/encoder_round_trip.h.
#include "tests/fuzz/encoder_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::EncoderRoundTrip(data, size, package::StreamForm::kLzma1);
}
