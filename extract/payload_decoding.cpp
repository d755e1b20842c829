#include "extract/payload_decoding.h"

#include <lzma.h>

#include "loader/fatal_error.h"
#include "loader/memory.h"

namespace extract {
namespace {

constexpr std::size_t kLzmaAloneHeaderSize = 13;  // properties byte, window, 64-bit size
// The smallest window the decoder keeps, whatever the dictionary size says.
constexpr std::uint32_t kSmallestWindow = 4096;

// The window that decodes `unpackedSize` bytes exactly as one of the dictionary size would: no
// match reaches further back than the start of the output, so a dictionary larger than the
// output never holds more than the output.
std::uint32_t DecoderWindowSize(std::uint32_t dictionarySize, std::uint32_t unpackedSize) {
    const std::uint32_t window = dictionarySize < unpackedSize ? dictionarySize : unpackedSize;
    return window < kSmallestWindow ? kSmallestWindow : window;
}

void* AllocateForDecoder(void*, std::size_t count, std::size_t size) {
    return loader::AllocateBlock(count * size);  // never null: no memory ends the process
}

void FreeForDecoder(void*, void* block) { loader::FreeBlock(block); }

const lzma_allocator kDecoderAllocator = {&AllocateForDecoder, &FreeForDecoder, nullptr};

[[noreturn]] void Fail() { loader::ShowFatalError(loader::FatalMessage::kReadError); }

}  // namespace

bool DecodeLzmaStream(TStream& compressed, TStream& decoded,
                      const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
                      std::uint32_t unpackedSize) {
    if (lzmaProperties[0] >= package::kLzmaPropertiesByteLimit) return false;
    const package::LzmaSettings settings = package::DecodeLzmaProperties(lzmaProperties);
    if (settings.dictionarySize >= package::kLzmaDictionaryLimit) return false;
    if (settings.lc + settings.lp > LZMA_LCLP_MAX) return false;  // liblzma cannot decode it
    if (unpackedSize > static_cast<std::uint32_t>(kLargestStreamCapacity)) return false;
    if (unpackedSize == 0) return true;  // the limit is reached before the first symbol

    // liblzma's .lzma decoder, fed the classic 13-byte header that makes the stream a .lzma file:
    // the properties byte, the window, the size. With a known size it accepts an end marker right
    // behind the last byte and no other, and a last match running past the size is an error; it
    // is the raw LZMA1 decoder without the filter chain machinery, which would link every filter
    // liblzma has into the loader.
    std::uint8_t header[kLzmaAloneHeaderSize];
    header[0] = lzmaProperties[0];
    package::WriteUint32(header + 1, DecoderWindowSize(settings.dictionarySize, unpackedSize));
    package::WriteUint64(header + 5, unpackedSize);

    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kDecoderAllocator;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) {
        lzma_end(&stream);
        return false;
    }
    // The size of the output is known: one block for all of it, taken once, instead of a block
    // that grows every 128 KiB and may move each time, copying everything decoded so far. The
    // decoder writes straight into it.
    decoded.SetCapacity(static_cast<std::int32_t>(unpackedSize));
    std::uint8_t* const output = decoded.Memory();

    stream.next_in = header;
    stream.avail_in = sizeof(header);
    stream.next_out = output;
    stream.avail_out = unpackedSize;
    // Reads the header and takes the window; nothing is decoded yet, as no input is left.
    lzma_ret result = lzma_code(&stream, LZMA_RUN);
    if (result != LZMA_OK || stream.avail_in != 0) {
        lzma_end(&stream);
        return false;
    }
    stream.next_in = compressed.Memory();
    stream.avail_in = static_cast<std::size_t>(compressed.GetSize());
    // Each call either makes progress or ends: with all input given and LZMA_FINISH, used-up
    // input or a full output ends in LZMA_BUF_ERROR.
    while (result == LZMA_OK) result = lzma_code(&stream, LZMA_FINISH);
    const auto produced = static_cast<std::int32_t>(stream.next_out - output);
    decoded.SetSize(produced);
    decoded.Seek(0, kFromEnd);
    lzma_end(&stream);
    // Only a clean end counts: a last match that ran past the size ends in an error after
    // exactly unpackedSize bytes, and must still be refused.
    return result == LZMA_STREAM_END;
}

DecodedPayload DecodePayload(platform::Handle packageFile, const package::VariantRecord& chosen,
                             const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties) {
    if (chosen.Offset >= package::kPositionLimit || chosen.PackedSize > package::kMaxStreamSize ||
        chosen.UnpackedSize > package::kMaxStreamSize) {
        Fail();
    }
    const platform::FileSize fileSize = platform::GetFileSize(packageFile);
    const std::uint64_t actualSize = (std::uint64_t{fileSize.high} << 32) | fileSize.low;
    if (std::uint64_t{chosen.Offset} + chosen.PackedSize > actualSize) Fail();

    platform::PositionFile(packageFile, static_cast<std::int32_t>(chosen.Offset));
    DecodedPayload payload{std::make_unique<TStream>(), std::make_unique<TStream>()};
    payload.compressed->SetSize(static_cast<std::int32_t>(chosen.PackedSize));
    const auto packedSize = static_cast<std::uint32_t>(payload.compressed->GetSize());
    if (platform::ReadFile(packageFile, payload.compressed->Memory(), packedSize) != packedSize) {
        Fail();
    }
    const bool cleanEnd =
        DecodeLzmaStream(*payload.compressed, *payload.decoded, lzmaProperties, chosen.UnpackedSize);
    if (!cleanEnd || payload.decoded->GetSize() != static_cast<std::int32_t>(chosen.UnpackedSize)) {
        Fail();
    }
    return payload;
}

}  // namespace extract
