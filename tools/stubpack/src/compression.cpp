#include "compression.h"

#include <LzFind.h>
#include <Lzma2Enc.h>
#include <LzmaEnc.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "extract/core/stream_driver.h"

namespace stubpack {
namespace {

constexpr std::size_t kOutputChunk = 1 << 20;  // the pieces handed to the sink

// The encoder's bounds on lc and lp are the format's, and liblzma's (whose presets it takes).
static_assert(kMaxLcPlusLp == package::kLzmaLcPlusLpMax);
static_assert(kMaxLcPlusLp == LZMA_LCLP_MAX);

std::string SdkErrorText(SRes result) {
    switch (result) {
        case SZ_ERROR_MEM:
            return "out of memory";
        case SZ_ERROR_PARAM:
            return "invalid LZMA settings";
        case SZ_ERROR_THREAD:
            return "cannot start the match-finder thread";
        default:
            return "encoder error " + std::to_string(result);
    }
}

// The presets as liblzma defines them (the presets stubpack has always had).
bool LoadPreset(const LzmaPreset& preset, lzma_options_lzma& options) {
    // The level sits in the low bits and the extreme flag is a separate high bit, so OR combines
    // them without disturbing the level.
    const std::uint32_t flags = preset.level | (preset.extreme ? LZMA_PRESET_EXTREME : 0);
    return lzma_lzma_preset(&options, flags) == 0;  // returns false (0) on success
}

// How hard the encoder works at a preset: liblzma's presets (levels 0 to 9, optionally
// extreme), the presets stubpack has always had, carried over to the LZMA SDK's encoder.
struct EncoderEffort {
    bool normalMode = true;  // the optimal parse; false: the fast parse of presets 0 to 3
    bool binaryTree = true;  // binary-tree match finder; false: hash chains
    std::uint32_t hashBytes = 4;
    std::uint32_t niceLength = 64;  // a match this long is taken at once
    std::uint32_t depth = 48;       // candidates the match finder looks at per position
};

Result<EncoderEffort> EncoderEffortOf(const LzmaPreset& preset) {
    lzma_options_lzma options{};
    if (!LoadPreset(preset, options)) return MakeError("--preset: not supported");
    EncoderEffort effort;
    effort.normalMode = options.mode == LZMA_MODE_NORMAL;
    effort.binaryTree = (options.mf & 0x10) != 0;  // liblzma's BT2..BT4 are 0x12..0x14
    // liblzma's HC3 (preset 0): the SDK's hash chains hash 4 bytes at least.
    effort.hashBytes = options.mf & 0x0F;
    effort.niceLength = options.nice_len;
    // liblzma's 0 is its automatic depth; the same figure here.
    effort.depth = options.depth != 0  ? options.depth
                   : effort.binaryTree ? 16 + options.nice_len / 2
                                       : 4 + options.nice_len / 4;
    return effort;
}

// The memory of the encoder and of the decoder: the C heap, null when it has none.
void* Allocate(ISzAllocPtr, std::size_t size) {
    return std::malloc(size);
}
void Free(ISzAllocPtr, void* address) {
    std::free(address);
}
const ISzAlloc kAllocator = {Allocate, Free};

struct EncoderGuard {
    CLzmaEncHandle handle = LzmaEnc_Create(&kAllocator);
    ~EncoderGuard() {
        if (handle != nullptr) LzmaEnc_Destroy(handle, &kAllocator, &kAllocator);
    }
};

struct Lzma2EncoderGuard {
    CLzma2EncHandle handle = Lzma2Enc_Create(&kAllocator, &kAllocator);
    ~Lzma2EncoderGuard() {
        if (handle != nullptr) Lzma2Enc_Destroy(handle);
    }
};

// The encoder's input, output and progress, on the ByteSource, the sink and the callback. The
// encoder is C: nothing may be thrown through it, so whatever goes wrong is kept in `failure`
// and ends the compression with an error code.
struct EncoderStreams {
    struct In {
        ISeqInStream vt;
        EncoderStreams* self;
    };
    struct Out {
        ISeqOutStream vt;
        EncoderStreams* self;
    };
    struct Progress {
        ICompressProgress vt;
        EncoderStreams* self;
    };

    EncoderStreams(const ByteSource& source, std::uint64_t size, const ByteSink& sink,
                   const ProgressCallback& callback)
        : source(source), size(size), sink(sink), callback(callback) {
        buffer.reserve(kOutputChunk);
    }
    EncoderStreams(const EncoderStreams&) = delete;
    EncoderStreams& operator=(const EncoderStreams&) = delete;

    static SRes Read(ISeqInStreamPtr p, void* buffer, std::size_t* count) {
        EncoderStreams& self = *reinterpret_cast<const In*>(p)->self;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(*count, self.size - self.consumed));
        *count = 0;
        if (want == 0) return SZ_OK;  // the end of the input
        if (self.source.ReadAt(self.consumed, static_cast<std::uint8_t*>(buffer), want) != want) {
            self.failure = MakeError("could not be read in full (did it change?)");
            return SZ_ERROR_READ;
        }
        self.consumed += want;
        *count = want;
        return SZ_OK;
    }

    static std::size_t Write(ISeqOutStreamPtr p, const void* data, std::size_t count) {
        EncoderStreams& self = *reinterpret_cast<const Out*>(p)->self;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t done = 0; done < count;) {
            const std::size_t take = std::min(count - done, kOutputChunk - self.buffer.size());
            self.buffer.insert(self.buffer.end(), bytes + done, bytes + done + take);
            done += take;
            if (self.buffer.size() == kOutputChunk && !self.Flush().ok()) return 0;
        }
        return count;
    }

    static SRes Report(ICompressProgressPtr p, UInt64 encoded, UInt64) {
        EncoderStreams& self = *reinterpret_cast<const Progress*>(p)->self;
        try {
            if (encoded <= self.size) self.callback(encoded, self.size);
        } catch (const std::exception& e) {
            self.failure = MakeError(e.what());
            return SZ_ERROR_PROGRESS;
        }
        return SZ_OK;
    }

    // Hands the buffered bytes to the sink.
    Status Flush() {
        if (buffer.empty()) return Success();
        Status ok = Success();
        try {
            ok = sink(std::span<const std::uint8_t>(buffer.data(), buffer.size()));
        } catch (const std::exception& e) {
            ok = MakeError(e.what());
        }
        if (!ok) {
            failure = ok;
            return ok;
        }
        written += buffer.size();
        buffer.clear();
        return Success();
    }

    const ByteSource& source;
    const std::uint64_t size;
    const ByteSink& sink;
    const ProgressCallback& callback;
    std::uint64_t consumed = 0;
    std::uint64_t written = 0;
    std::vector<std::uint8_t> buffer;
    Status failure = Success();
    In in{{Read}, this};
    Out out{{Write}, this};
    Progress progress{{Report}, this};
};

// Why the loader's decoder cannot be set up with `lzmaProperties`, as an error; else success.
Status RefusedProperties(
    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties) {
    const package::LzmaSettings settings = package::DecodeLzmaProperties(lzmaProperties);
    switch (package::RefusalOf(lzmaProperties)) {
        case package::LzmaRefusal::kAccepted:
            break;
        case package::LzmaRefusal::kPropertiesByte:
            return MakeError("LzmaProperties byte " + std::to_string(lzmaProperties[0]) +
                             " is not valid (225 to 254; 255 marks LZMA2)");
        case package::LzmaRefusal::kDictionary:
            return MakeError("LZMA dictionary size " + std::to_string(settings.dictionarySize) +
                             " is 2^31 or more");
        case package::LzmaRefusal::kLcPlusLp:
            return MakeError("LZMA properties lc " + std::to_string(settings.lc) + " lp " +
                             std::to_string(settings.lp) + " cannot be decoded (lc + lp above 4)");
    }
    return Success();
}

}  // namespace

Result<package::LzmaSettings> ResolveLzmaSettings(const LzmaRequest& request) {
    lzma_options_lzma options{};
    if (!LoadPreset(request.preset, options)) return MakeError("--preset: not supported");
    package::LzmaSettings settings;
    settings.dictionarySize = request.dictionarySize.value_or(options.dict_size);
    settings.lc = request.lc.value_or(3);
    settings.lp = request.lp.value_or(0);
    settings.pb = request.pb.value_or(2);
    if (settings.lc + settings.lp > kMaxLcPlusLp) {
        return MakeError("--lc " + std::to_string(settings.lc) + " with --lp " +
                         std::to_string(settings.lp) +
                         ": lc + lp must not exceed 4 (liblzma cannot decode more)");
    }
    if (settings.pb > kMaxPb) return MakeError("--pb: must be 0 to 4");
    if (request.endMarker && request.form == package::StreamForm::kLzma2) {
        return MakeError(
            "--end-marker: only with --format lzma1 (an LZMA2 stream has its end byte)");
    }
    if (settings.dictionarySize < kMinDictionarySize ||
        settings.dictionarySize > kMaxDictionarySize) {
        return MakeError("--dict: " + std::to_string(settings.dictionarySize) +
                         " bytes is outside 4 KiB to 1.5 GiB");
    }
    return settings;
}

std::array<std::uint8_t, package::kLzmaPropertiesSize> PackageProperties(
    package::StreamForm form, const package::LzmaSettings& settings) {
    if (form == package::StreamForm::kLzma2) {
        return package::EncodeLzma2Properties(settings.dictionarySize);
    }
    return package::EncodeLzmaProperties(settings);
}

Result<package::StreamForm> ParseStreamForm(std::string_view text) {
    if (text == "lzma2") return package::StreamForm::kLzma2;
    if (text == "lzma1") return package::StreamForm::kLzma1;
    return MakeError("--format: " + std::string(text) + " is neither lzma1 nor lzma2");
}

const char* StreamFormName(package::StreamForm form) {
    return form == package::StreamForm::kLzma2 ? "LZMA2" : "LZMA1";
}

Result<std::uint64_t> CompressStream(const ByteSource& input, std::uint64_t size,
                                     const LzmaRequest& request,
                                     const package::LzmaSettings& settings, const ByteSink& sink,
                                     const ProgressCallback& progress) {
    auto effort = EncoderEffortOf(request.preset);
    if (!effort) return effort.error();
    static std::once_flag prepared;
    std::call_once(prepared, LzFindPrepare);  // picks the CPU's fastest way to age the tables

    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.dictSize = settings.dictionarySize;
    props.lc = static_cast<int>(settings.lc);
    props.lp = static_cast<int>(settings.lp);
    props.pb = static_cast<int>(settings.pb);
    props.algo = effort->normalMode ? 1 : 0;
    props.btMode = effort->binaryTree ? 1 : 0;
    props.numHashBytes = static_cast<int>(effort->hashBytes);
    props.fb = static_cast<int>(effort->niceLength);
    props.mc = effort->depth;
    props.writeEndMark = request.endMarker ? 1 : 0;
    // The SDK's encoder runs binary-tree match finders on threads of their own (a hash thread
    // and a tree thread) and finds the same matches as on its own thread; on one core the
    // hand-over would only cost time.
    props.numThreads = request.matchFinderThread && std::thread::hardware_concurrency() > 1 ? 2 : 1;
    // The encoder sizes its window and tables for no more than the input, so a small program
    // needs little memory. The package's properties keep the settings' dictionary, which is at
    // least as large, so the loader's window holds every distance the stream uses.
    props.reduceSize = size;

    EncoderStreams streams(input, size, sink, progress);
    ICompressProgressPtr reporter = progress ? &streams.progress.vt : nullptr;
    SRes result = SZ_OK;
    if (request.form == package::StreamForm::kLzma2) {
        CLzma2EncProps props2;
        Lzma2EncProps_Init(&props2);
        props2.lzmaProps = props;
        // One solid stream: the chunks follow each other without a reset, so a chunk that is
        // stored keeps the dictionary for the next. The SDK's block threads would make the
        // stream depend on the number of cores (its automatic block size) or cut the dictionary
        // at every block, and on two cores they were slower than the match finder's threads
        // (docs/stubpack.md has the figures).
        props2.blockSize = LZMA2_ENC_PROPS_BLOCK_SIZE_SOLID;
        props2.numBlockThreads_Max = 1;
        props2.numTotalThreads = props.numThreads;
        Lzma2EncoderGuard encoder;
        if (encoder.handle == nullptr) {
            return MakeError("cannot start the LZMA2 encoder: out of memory");
        }
        if (Lzma2Enc_SetProps(encoder.handle, &props2) != SZ_OK) {
            return MakeError("cannot start the LZMA2 encoder: invalid LZMA settings");
        }
        Lzma2Enc_SetDataSize(encoder.handle, size);
        result = Lzma2Enc_Encode2(encoder.handle, &streams.out.vt, nullptr, nullptr, &streams.in.vt,
                                  nullptr, 0, reporter);
    } else {
        EncoderGuard encoder;
        if (encoder.handle == nullptr) {
            return MakeError("cannot start the LZMA encoder: out of memory");
        }
        if (LzmaEnc_SetProps(encoder.handle, &props) != SZ_OK) {
            return MakeError("cannot start the LZMA encoder: invalid LZMA settings");
        }
        result = LzmaEnc_Encode(encoder.handle, &streams.out.vt, &streams.in.vt, reporter,
                                &kAllocator, &kAllocator);
    }
    if (result == SZ_OK) {
        if (auto ok = streams.Flush(); !ok) return ok.error();
        if (progress) progress(size, size);
        return streams.written;
    }
    if (!streams.failure.ok()) return streams.failure.error();
    return MakeError("LZMA compression failed: " + SdkErrorText(result));
}

Result<std::vector<std::uint8_t>> CompressPayload(std::span<const std::uint8_t> data,
                                                  const LzmaRequest& request,
                                                  const package::LzmaSettings& settings,
                                                  const ProgressCallback& progress) {
    std::vector<std::uint8_t> packed;
    const MemorySource source(data);
    auto size = CompressStream(
        source, data.size(), request, settings,
        [&](std::span<const std::uint8_t> piece) {
            packed.insert(packed.end(), piece.begin(), piece.end());
            return Success();
        },
        progress);
    if (!size) return size.error();
    return packed;
}

namespace {

// The driver's reads from `packed` and its decoded pieces handed to the sink.
struct SinkAdapter {
    const ByteSource& packed;
    std::uint64_t at;
    const ByteSink& sink;
    std::uint64_t decoded = 0;
    Status failure = Success();

    bool Read(std::uint8_t* into, std::uint32_t size) {
        if (packed.ReadAt(at, into, size) != size) {
            failure =
                MakeError("the compressed bytes could not be read at offset " + std::to_string(at));
            return false;
        }
        at += size;
        return true;
    }
    bool Take(const std::uint8_t* bytes, std::uint32_t size) {
        if (auto ok = sink(std::span<const std::uint8_t>(bytes, size)); !ok) {
            failure = ok;
            return false;
        }
        decoded += size;
        return true;
    }
};

}  // namespace

Status DecodeStream(const ByteSource& packed, std::uint64_t offset, std::uint32_t packedSize,
                    const std::array<std::uint8_t, package::kLzmaPropertiesSize>& lzmaProperties,
                    std::uint32_t unpackedSize, const ByteSink& sink) {
    if (auto refused = RefusedProperties(lzmaProperties); !refused) return refused.error();
    extract::StreamDriver driver(kAllocator);  // the encoder's heap
    if (!driver.Begin(lzmaProperties, packedSize, unpackedSize, extract::DecodedTo::kPieces)) {
        return MakeError("cannot start the LZMA decoder: out of memory");
    }
    SinkAdapter adapter{packed, offset, sink};
    switch (driver.Run(adapter)) {
        case extract::StreamDriver::Result::kDecoded:
            return Success();
        case extract::StreamDriver::Result::kShortRead:
        case extract::StreamDriver::Result::kStopped:
            return adapter.failure;
        case extract::StreamDriver::Result::kDataError:
            break;
    }
    return MakeError("decoding failed after " + std::to_string(adapter.decoded) + " of " +
                     std::to_string(unpackedSize) +
                     " bytes: the compressed data is corrupt, ends too early or does not end "
                     "cleanly there");
}

}  // namespace stubpack
