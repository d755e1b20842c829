#include "extract/payload_decoding.h"

#include <lzma.h>

#include "loader/fatal_error.h"
#include "loader/memory.h"

namespace extract {
namespace {

constexpr std::size_t kOutputChunk = 64 * 1024;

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

    lzma_options_lzma options{};
    options.dict_size = settings.dictionarySize;
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    // A known size with an optional end marker right behind it; a marker anywhere else is an
    // error, and a last match running past the size is one too.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = unpackedSize;
    options.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                   {LZMA_VLI_UNKNOWN, nullptr}};

    lzma_stream stream = LZMA_STREAM_INIT;
    stream.allocator = &kDecoderAllocator;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) {
        lzma_end(&stream);
        return false;  // lc + lp above 4, which liblzma cannot decode
    }
    if (unpackedSize == 0) {
        // The limit is reached before the first symbol: nothing is decoded.
        lzma_end(&stream);
        return true;
    }
    stream.next_in = compressed.Memory();
    stream.avail_in = static_cast<std::size_t>(compressed.GetSize());
    std::uint8_t chunk[kOutputChunk];
    lzma_ret result = LZMA_OK;
    // Each call either makes progress or ends: with all input given and LZMA_FINISH, used-up
    // input ends in LZMA_BUF_ERROR.
    while (result == LZMA_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        result = lzma_code(&stream, LZMA_FINISH);
        const auto produced = static_cast<std::int32_t>(sizeof(chunk) - stream.avail_out);
        if (produced > 0 && decoded.Write(chunk, produced) != produced) break;
    }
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
