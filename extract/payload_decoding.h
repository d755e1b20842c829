// Decoding of the chosen setup program (LZMA1 or LZMA2, headerless): its compressed bytes come from
// the package file in fixed pieces; the decoded bytes of a program larger than the proof keeps
// whole go to the temporary copy as they come, so the memory a run takes does not grow with the
// program's size, and a smaller one is decoded into the proof's block and written at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "extract/copy_proof.h"
#include "extract/core/stream_driver.h"
#include "extract/temporary_copy.h"
#include "package/package_layout.h"
#include "platform/platform.h"
#include "runtime/outcome.h"
#include "runtime/progress.h"

namespace extract {

// The loader's heap, for the decoder: every block comes from runtime::AllocateBlock, so memory
// that cannot be had ends the run in the run-time error, as every other request of the loader.
const ISzAlloc& LoaderHeap();

// Everything about the chosen program that can be judged without decoding it: an Offset the file
// can be positioned at, sizes the format admits, compressed bytes that lie inside the file, and
// properties the decoder takes. Anything else: read-error message, before anything is created.
runtime::Stop CheckPayloadBounds(
    platform::Handle packageFile, const package::VariantRecord& chosen,
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties);

// The decoding of the chosen program, set up before the copy exists: the driver with its
// window and the pieces (neither a window nor a decoded piece for a program kept whole) are all
// taken by the constructor, so that memory that cannot be had (the run-time error box) leaves
// nothing on disk. Where the decoder cannot be set up, SetupStop() gives the read-error message.
class PayloadDecoding {
  public:
    PayloadDecoding(platform::Handle packageFile, const package::VariantRecord& chosen,
                    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties);
    PayloadDecoding(const PayloadDecoding&) = delete;
    PayloadDecoding& operator=(const PayloadDecoding&) = delete;
    ~PayloadDecoding();

    // The read-error message when the decoder could not be set up; else nothing.
    runtime::Stop SetupStop() const;

    // Decodes the program into `copy` (just created, empty) and `proof`, which is for the same
    // UnpackedSize. A program that `proof` keeps whole is decoded in its block, which is the
    // decoder's window, and written in one call at the end; a larger one in pieces, each written at
    // once and added to `proof`. Progress is reported to `progress` as it is decoded. The copy is
    // deleted, and the run stops, where
    // - a read comes back short or the stream does not decode to exactly UnpackedSize bytes
    //   with a clean end: read-error message;
    // - a write comes back short: temporary-copy message;
    // - the user cancels: no message, exit 1602.
    runtime::Stop DecodeInto(CopyWriter& copy, CopyProof& proof, runtime::WorkProgress& progress);

  private:
    platform::Handle packageFile_;
    package::VariantRecord chosen_;
    StreamDriver driver_{LoaderHeap()};
    bool setupFailed_ = false;
};

}  // namespace extract
