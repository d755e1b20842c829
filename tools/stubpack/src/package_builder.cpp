#include "package_builder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "embedded_loader.h"
#include "file_io.h"
#include "loader_capabilities.h"
#include "package/extension_table.h"
#include "package/loader_capabilities.h"
#include "pe_format.h"
#include "pe_resources.h"
#include "text.h"

namespace stubpack {
namespace {

using package::kLoaderHeaderEnd;
using package::kLoaderHeaderOffset;
using package::kLoaderHeaderSize;
using package::kMaxStreamSize;
using package::kPackageHeaderSize;
using package::kPositionLimit;

// A detached package records its size in one 32-bit field, so the largest size allowed is
// 4,294,967,295 bytes, which the cast in PlanPackage keeps intact.
constexpr std::uint64_t kDetachedSizeLimit = std::uint64_t{1} << 32;  // exclusive
constexpr std::size_t kCopyChunk = 1 << 20;

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

// Offsets at which the loader starts to read must be below 2^31.
Status CheckPosition(std::uint64_t position, std::string_view what) {
    if (package::CanPositionAt(position)) return Success();
    return MakeError("the package is too large: " + std::string(what) + " would be at offset " +
                     Number(position) + ", at or beyond 2^31");
}

// PlanPackage applies this to the packed and the unpacked size alike, since either may break the
// limit: data that does not compress can come out larger than it went in.
Status CheckStreamSize(std::uint64_t size, std::string_view what) {
    if (package::FitsMemoryStream(size)) return Success();
    return MakeError(std::string(what) + " is " + Number(size) + " bytes, more than the " +
                     Number(kMaxStreamSize) + " bytes the loader can hold");
}

// zlib's CRC-32 (the same as package::CalcCrc32), fed piece by piece.
class Crc32Accumulator {
  public:
    void Add(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            // zlib takes the length as uInt, which may be narrower than size_t. Cutting the input
            // into pieces of at most 1 MiB keeps the cast lossless, and chaining crc_ gives the
            // same value as one call over all the bytes.
            const std::size_t n = std::min<std::size_t>(bytes.size(), kCopyChunk);
            crc_ = crc32(crc_, bytes.data(), static_cast<uInt>(n));
            bytes = bytes.subspan(n);
        }
    }
    std::uint32_t Value() const { return static_cast<std::uint32_t>(crc_); }

  private:
    // With a null buffer zlib returns the start value of the checksum, so the first Add continues
    // from the right state and Value() without an Add is 0.
    uLong crc_ = crc32(0, nullptr, 0);
};

// Whether the loader image reads what the request puts into the package, by the mark of what it
// reads: an image without LZMA2 would refuse the whole package with its read-error message.
Status CheckLoaderReads(const BuildRequest& request, std::span<const std::uint8_t> image) {
    const std::uint32_t reads = ReadLoaderCapabilities(image);
    if (request.lzma.form == package::StreamForm::kLzma2 && (reads & package::kReadsLzma2) == 0) {
        return MakeError((request.loaderPath ? "--loader " + *request.loaderPath : "the loader") +
                         ": this loader cannot read " +
                         std::string(CapabilityName(package::kReadsLzma2)) +
                         " (build with --format lzma1, or with a newer loader)");
    }
    if ((reads & package::kReadsExtensionTable) == 0 &&
        !EncodeExtensionTable(request.silentParameters, request.passiveParameters).empty()) {
        return MakeError(
            std::string(request.silentParameters && !request.silentParameters->empty()
                            ? "--silent-parameters"
                            : "--passive-parameters") +
            ": the loader image " + request.loaderPath.value_or("(built in)") + " does not read " +
            std::string(CapabilityName(package::kReadsExtensionTable)) +
            ": the package would run its setup program without them; build with a loader "
            "that reads them");
    }
    return Success();
}

// The checked loader image: the file at `path`, or without one the loader built into stubpack.
Result<std::vector<std::uint8_t>> LoadLoaderImage(const std::optional<std::string>& path) {
    if (!path) {
        const std::span<const std::uint8_t> embedded = EmbeddedLoaderImage();
        if (auto ok = CheckLoaderImage(embedded); !ok) {
            return MakeError("the built-in loader: " + ok.error().message);
        }
        // The result owns its bytes in both branches, so BuildPackage can replace the image with
        // an edited one without caring where it came from.
        return std::vector<std::uint8_t>(embedded.begin(), embedded.end());
    }
    // The size of the image becomes PackageOffset, which must be below 2^31, so 2^31 - 1 bytes is
    // the largest image that could be used.
    auto image = io::ReadWholeFile(*path, kPositionLimit - 1);
    if (!image) return MakeError("--loader " + image.error().message);
    if (auto ok = CheckLoaderImage(*image); !ok) {
        return MakeError("--loader " + *path + ": " + ok.error().message);
    }
    return image;
}

}  // namespace

Status CheckLoaderImage(std::span<const std::uint8_t> image) {
    const MemorySource source(image);
    const auto dos = pe::ReadDosHeader(source);
    if (!dos || !dos->hasMagic) return MakeError("not a PE executable (no MZ header)");
    const std::uint32_t peOffset = dos->e_lfanew;
    if (!pe::HasPeSignature(source, peOffset)) {
        return MakeError("not a PE executable (no PE signature at offset " + Number(peOffset) +
                         ")");
    }
    if (peOffset < kLoaderHeaderEnd) {
        return MakeError("the PE header starts at offset " + Number(peOffset) +
                         ", before offset 152: no room for the loader header at 128");
    }
    const auto header = image.subspan(kLoaderHeaderOffset, kLoaderHeaderSize);
    if (std::any_of(header.begin(), header.end(), [](std::uint8_t b) { return b != 0; })) {
        return MakeError("bytes 128 to 151 are not zero: the loader is already a package");
    }
    // Windows would refuse to start a package made from a damaged image (a file cut short, say).
    auto layout = pe::ReadPeLayout(image);
    if (!layout) return MakeError("the image is damaged: " + layout.error().message);
    if (auto ok = pe::CheckImageLayout(image, *layout); !ok) {
        return MakeError("the image is damaged: " + ok.error().message);
    }
    return Success();
}

Result<std::u16string> PackageText(std::string_view utf8, std::string_view option) {
    auto text = Utf8ToUtf16(utf8);
    if (!text) return MakeError(std::string(option) + ": " + text.error().message);
    // The search runs over the UTF-8 input and not the converted text, so the reported position is
    // a byte offset in what the user gave. A zero byte in valid UTF-8 can only be the NUL
    // character itself.
    if (const std::size_t nul = utf8.find('\0'); nul != std::string_view::npos) {
        return MakeError(std::string(option) + ": the text holds a NUL character at byte " +
                         Number(nul) + ", where the loader's message would end");
    }
    // The limit counts UTF-16 code units, not characters, because TextLength is a 16-bit count of
    // units. A character outside the Basic Multilingual Plane takes two: 40,000 of them make
    // 80,000 units and are refused.
    if (text->size() > package::kMaxTextLength) {
        return MakeError(std::string(option) + ": the text is " + Number(text->size()) +
                         " UTF-16 code units long, more than 65535");
    }
    return text;
}

Result<std::u16string> InstallerParametersText(std::string_view utf8, std::string_view option) {
    auto text = Utf8ToUtf16(utf8);
    if (!text) return MakeError(std::string(option) + ": " + text.error().message);
    if (const std::size_t nul = utf8.find('\0'); nul != std::string_view::npos) {
        return MakeError(std::string(option) + ": the text holds a NUL character at byte " +
                         Number(nul) + ", where the setup program's command line would end");
    }
    if (text->size() > package::kMaxInstallerParametersLength) {
        return MakeError(std::string(option) + ": the text is " + Number(text->size()) +
                         " UTF-16 code units long, more than " +
                         Number(package::kMaxInstallerParametersLength));
    }
    return text;
}

Result<CrcCover> ParseCrcCover(std::string_view text) {
    if (text == "loader") return CrcCover{CrcCover::Kind::kLoaderData, 0};
    if (text == "all") return CrcCover{CrcCover::Kind::kAll, 0};
    // The two words are tried first, and what is left must parse as a size. The parser's own error
    // is replaced, since it would not mention the words. Whether the count fits the package is
    // decided in PlanPackage, where the package data's length is known.
    auto bytes = ParseSize(text, package::kCrcLengthLimit - 1, "--crc-cover");
    if (!bytes) {
        return MakeError("--crc-cover: \"" + std::string(text) +
                         "\" is not loader, all or a byte count below 2^31");
    }
    return CrcCover{CrcCover::Kind::kBytes, *bytes};
}

namespace {

// Places the compressed setup programs from `position` on, the 32-bit one first.
Status PlaceVariants(const LayoutRequest& request, std::uint64_t& position,
                     package::PackageHeader& header) {
    const auto place = [&](const std::optional<VariantSizes>& sizes, package::VariantRecord& record,
                           std::string_view what) -> Status {
        if (!sizes) return Success();
        const std::string name = "the " + std::string(what);
        if (auto ok = CheckPosition(position, name); !ok) return ok;
        if (auto ok = CheckStreamSize(sizes->unpacked, name); !ok) return ok;
        if (auto ok = CheckStreamSize(sizes->packed, "the compressed " + std::string(what)); !ok) {
            return ok;
        }
        record.Offset = static_cast<std::uint32_t>(position);
        record.PackedSize = static_cast<std::uint32_t>(sizes->packed);
        record.UnpackedSize = static_cast<std::uint32_t>(sizes->unpacked);
        position += sizes->packed;
        return Success();
    };
    if (auto ok = place(request.setup32, header.Setup32, "32-bit setup program"); !ok) return ok;
    if (auto ok = place(request.setup64, header.Setup64, "64-bit setup program"); !ok) return ok;
    if (request.refuse64Bit) header.Setup64.Offset = package::kRefuse64BitWindows;
    return Success();
}

// Places the two message texts from `position` on; an empty text takes no room.
Status PlaceTexts(const LayoutRequest& request, std::uint64_t& position,
                  package::PackageHeader& header) {
    const auto placeText = [&](std::uint64_t units, package::MessageRecord& record,
                               std::string_view what) -> Status {
        if (units == 0) return Success();  // {0, 0}: empty text
        if (units > package::kMaxTextLength) {
            return MakeError(std::string(what) + " is longer than 65535 code units");
        }
        if (auto ok = CheckPosition(position, what); !ok) return ok;
        record.TextOffset = static_cast<std::uint32_t>(position);
        record.TextLength = static_cast<std::uint16_t>(units);
        position += units * 2;
        return Success();
    };
    if (auto ok = placeText(request.wrongArchitectureUnits, header.WrongArchitectureMessage,
                            "the wrong-architecture text");
        !ok) {
        return ok;
    }
    return placeText(request.unsupportedSystemUnits, header.UnsupportedSystemMessage,
                     "the unsupported-system text");
}

// CrcLength: the loader data, all the package data, or the bytes asked for.
Status SetCrcLength(const CrcCover& cover, std::uint64_t loaderData, std::uint64_t packageData,
                    package::LoaderHeader& loader) {
    std::uint64_t crcLength = loaderData;
    if (cover.kind == CrcCover::Kind::kAll) crcLength = packageData;
    if (cover.kind == CrcCover::Kind::kBytes) {
        crcLength = cover.bytes;
        if (crcLength > packageData) {
            return MakeError("--crc-cover " + Number(crcLength) + ": the package data is only " +
                             Number(packageData) + " bytes long");
        }
    }
    if (crcLength >= package::kCrcLengthLimit) {
        return MakeError("--crc-cover: the covered region would be " + Number(crcLength) +
                         " bytes, 2^31 or more");
    }
    loader.CrcLength = static_cast<std::uint32_t>(crcLength);
    return Success();
}

// The minimum file size, in 32 bits for a detached package, in 64 bits otherwise.
Status SetFileSize(bool detached, std::uint64_t fileSize, package::LoaderHeader& loader) {
    if (!detached) {
        loader.FileSizeLow = static_cast<std::uint32_t>(fileSize);
        loader.FileSizeHigh = static_cast<std::uint32_t>(fileSize >> 32);
        return Success();
    }
    if (fileSize >= kDetachedSizeLimit) {
        return MakeError("--detached: the package would be " + Number(fileSize) +
                         " bytes; a detached package must stay below 4 GiB");
    }
    loader.DetachedFileSize = static_cast<std::uint32_t>(fileSize);
    return Success();
}

}  // namespace

std::vector<std::uint8_t> EncodeExtensionTable(const std::optional<std::u16string>& silent,
                                               const std::optional<std::u16string>& passive) {
    std::vector<std::uint8_t> table;
    const auto add = [&table](package::ExtensionKind kind, const std::u16string& text) {
        const std::vector<std::uint8_t> value = EncodeUtf16Le(text);
        std::array<std::uint8_t, package::kExtensionEntryHeaderSize> header{};
        package::EncodeExtensionEntryHeader(kind, static_cast<std::uint16_t>(value.size()),
                                            header.data());
        table.insert(table.end(), header.begin(), header.end());
        table.insert(table.end(), value.begin(), value.end());
    };
    const bool hasSilent = silent && !silent->empty();
    if (hasSilent) add(package::kSilentParameters, *silent);
    if (passive && (hasSilent || !passive->empty())) add(package::kPassiveParameters, *passive);
    return table;
}

Result<PackagePlan> PlanPackage(const LayoutRequest& request) {
    if (!request.setup32 && !request.setup64) {
        return MakeError("no setup program: give --setup32, --setup64 or both");
    }
    if (request.refuse64Bit && request.setup64) {
        return MakeError("--refuse-64bit and --setup64 exclude each other");
    }
    PackagePlan plan;
    package::LoaderHeader& loader = plan.loaderHeader;
    package::PackageHeader& header = plan.packageHeader;

    if (auto ok = CheckPosition(request.loaderSize, "the package header"); !ok) return ok.error();
    loader.PackageOffset = static_cast<std::uint32_t>(request.loaderSize);
    std::uint64_t position = request.loaderSize + kPackageHeaderSize;
    if (request.extensionTableSize != 0) {
        if (auto ok = CheckPosition(position, "the extension table"); !ok) return ok.error();
        if (request.extensionTableSize > package::kMaxExtensionTableLength) {
            return MakeError("the extension table is longer than 65535 bytes");
        }
        header.Extensions = {static_cast<std::uint32_t>(position),
                             static_cast<std::uint16_t>(request.extensionTableSize)};
        position += request.extensionTableSize;
    }
    if (auto ok = PlaceVariants(request, position, header); !ok) return ok.error();
    if (auto ok = PlaceTexts(request, position, header); !ok) return ok.error();
    if (auto ok = CheckPosition(position, "LoaderDataEnd (the end of the texts)"); !ok)
        return ok.error();
    header.LoaderDataEnd = static_cast<std::uint32_t>(position);

    const std::uint64_t loaderData = position - request.loaderSize;
    plan.minimumFileSize = position + request.appendedSize;
    // One zero byte ends the package data where the file would have an odd length: the PE
    // checksum of such a file is computed in two ways (CheckSumMappedFile takes the odd last
    // byte as a word of its own, signing tools such as osslsigncode leave it out), of a file of
    // even length in one.
    plan.paddingSize = plan.minimumFileSize % 2;
    plan.minimumFileSize += plan.paddingSize;
    const std::uint64_t packageData = plan.minimumFileSize - request.loaderSize;
    if (auto ok = SetCrcLength(request.crcCover, loaderData, packageData, loader); !ok) {
        return ok.error();
    }
    // The table decides what the setup program is given: a loader refuses it uncovered.
    if (request.extensionTableSize != 0) {
        loader.CrcLength = std::max<std::uint32_t>(
            loader.CrcLength,
            static_cast<std::uint32_t>(kPackageHeaderSize + request.extensionTableSize));
    }
    if (auto ok = SetFileSize(request.detached, plan.minimumFileSize, loader); !ok) {
        return ok.error();
    }
    return plan;
}

Status CheckSetupProgram(const ByteSource& program, bool for64BitSlot) {
    if (program.Size() == 0) return MakeError("is empty");
    const auto dos = pe::ReadDosHeader(program);
    if (!dos || !dos->hasMagic) return MakeError("is not a PE executable (no MZ header)");
    const auto nt = pe::ReadNtHeaders(program, dos->e_lfanew);
    const auto magic = nt ? pe::ReadOptionalMagic(program, *nt) : std::nullopt;
    if (!magic || !nt->hasSignature) return MakeError("is not a PE executable (no PE header)");
    if ((nt->characteristics & pe::kImageFileDll) != 0) return MakeError("is a DLL, not a program");
    if ((nt->characteristics & pe::kImageFileExecutableImage) == 0) {
        return MakeError("is not a PE executable (not marked executable)");
    }
    if (*magic == pe::kPe32PlusMagic) {
        if (for64BitSlot) return Success();
        return MakeError(
            "is a 64-bit (PE32+) program, which 32-bit Windows cannot run: give it "
            "as --setup64");
    }
    if (*magic != pe::kPe32Magic)
        return MakeError("is not a PE executable (unknown optional header)");
    return Success();
}

namespace {

// One setup program on its way into the package.
struct VariantInput {
    // This is the prefix of error messages and also the key by which LayoutFor picks the slot, so
    // the literals set in OpenSetupPrograms and the one compared there must stay equal.
    std::string_view option;
    std::string_view label;
    std::string path;
    std::unique_ptr<io::InputFile> file;
    // Stays zero until CompressSetupPrograms sets it. The dry run counts on that zero, and the
    // final plan must not be made before it is replaced.
    std::uint64_t packedSize = 0;
};

// Appends everything `source` holds to `out`, through one buffer.
Status CopyInto(io::OutputFile& out, const ByteSource& source, std::uint64_t size,
                const std::string& what) {
    // The buffer is never larger than the data, and a size of zero gives an empty buffer and no
    // loop pass. Copying 2.5 MiB takes reads of 1 MiB, 1 MiB and 0.5 MiB.
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size)));
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset));
        // The size was fixed when the layout was made, so a source that has shrunk since then must
        // be an error: the offsets and the minimum file size would no longer describe the file.
        if (source.ReadAt(offset, chunk.data(), want) != want) {
            return MakeError(what + ": could not be read in full (did it change?)");
        }
        if (auto ok = out.Write(std::span<const std::uint8_t>(chunk.data(), want)); !ok) return ok;
        offset += want;
    }
    return Success();
}

// The output file as a ByteSource, for reading back what was written.
class WrittenBytes final : public ByteSource {
  public:
    WrittenBytes(const io::OutputFile& file, std::uint64_t size) : file_(file), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    std::size_t ReadAt(std::uint64_t offset, std::uint8_t* buffer,
                       std::size_t count) const override {
        return file_.ReadAt(offset, buffer, count);
    }

  private:
    // A reference, so the output file has to outlive this object. CompressSetupPrograms uses it as
    // a temporary for a single CopyInto call.
    const io::OutputFile& file_;
    std::uint64_t size_;
};

}  // namespace

namespace {

// The setup programs, opened and checked, the 32-bit one first as in the file.
Result<std::vector<VariantInput>> OpenSetupPrograms(const BuildRequest& request) {
    std::vector<VariantInput> variants;
    // The index means 32-bit for 0 and 64-bit for 1, and the result keeps this order. PlanPackage
    // places the programs in the same order, so swapping the entries would make the records point
    // at the wrong data.
    const std::optional<std::string>* paths[] = {&request.setup32Path, &request.setup64Path};
    for (int slot = 0; slot < 2; ++slot) {
        if (!*paths[slot]) continue;
        VariantInput variant{slot == 0 ? "--setup32" : "--setup64",
                             slot == 0 ? "32-bit setup program" : "64-bit setup program",
                             **paths[slot], nullptr, 0};
        auto opened = io::InputFile::Open(variant.path);
        if (!opened) return MakeError(std::string(variant.option) + " " + opened.error().message);
        variant.file = std::move(*opened);
        if (!request.allowAnySetup) {
            if (auto ok = CheckSetupProgram(*variant.file, slot == 1); !ok) {
                return MakeError(std::string(variant.option) + " " + variant.path + ": " +
                                 ok.error().message + " (--allow-any-setup takes it anyway)");
            }
        }
        // This limit holds even with --allow-any-setup, because it comes from what the loader can
        // hold and not from the kind of file.
        if (auto ok = CheckStreamSize(variant.file->Size(), variant.option); !ok) {
            return MakeError(std::string(variant.option) + " " + variant.path + ": " +
                             ok.error().message);
        }
        variants.push_back(std::move(variant));
    }
    return variants;
}

// The layout request for these inputs; compressed sizes are filled in once known (zero before).
LayoutRequest LayoutFor(const BuildRequest& request, std::uint64_t loaderSize,
                        const std::vector<VariantInput>& variants, std::uint64_t appendedSize) {
    LayoutRequest layout;
    layout.loaderSize = loaderSize;
    for (const VariantInput& variant : variants) {
        auto& slot = variant.option == "--setup32" ? layout.setup32 : layout.setup64;
        slot = VariantSizes{variant.packedSize, variant.file->Size()};
    }
    layout.refuse64Bit = request.refuse64Bit;
    layout.wrongArchitectureUnits = request.wrongArchitectureText.size();
    layout.unsupportedSystemUnits = request.unsupportedSystemText.size();
    layout.appendedSize = appendedSize;
    layout.crcCover = request.crcCover;
    layout.detached = request.detached;
    layout.extensionTableSize =
        EncodeExtensionTable(request.silentParameters, request.passiveParameters).size();
    return layout;
}

// Compresses the setup programs into `out`, filling in their packed sizes. The first goes
// straight into the output; with two programs and two cores the second is compressed at the
// same time into a scratch file, copied behind the first.
Status CompressSetupPrograms(io::OutputFile& out, std::vector<VariantInput>& variants,
                             const BuildRequest& request, const package::LzmaSettings& settings,
                             const BuildProgress& progress) {
    std::mutex progressLock;
    std::uint64_t consumedInAll = 0;
    std::uint64_t totalInAll = 0;
    for (const VariantInput& variant : variants) totalInAll += variant.file->Size();
    const bool parallel =
        request.parallel && variants.size() == 2 && std::thread::hardware_concurrency() >= 2;
    std::array<std::uint64_t, 2> consumedOf{};
    const auto reporter = [&](std::size_t index) {
        // `index` is captured by value because it is a parameter of the outer lambda and gone once
        // that returns. The rest are locals of CompressSetupPrograms and outlive the callbacks.
        return [&, index](std::uint64_t consumed, std::uint64_t total) {
            if (!progress) return;
            const std::lock_guard<std::mutex> hold(progressLock);
            if (!parallel) {
                progress(variants[index].label, consumed, total);
                return;
            }
            // Each encoder reports a running total of its own, so only the growth since its last
            // report is added. Reports of 100 and then 250 bytes add 100 and 150. Both sums are
            // shared by the two threads, hence the lock above.
            consumedInAll += consumed - consumedOf[index];
            consumedOf[index] = consumed;
            progress("setup programs", consumedInAll, totalInAll);
        };
    };
    const auto compress = [&](std::size_t index, io::OutputFile& into) -> Status {
        VariantInput& variant = variants[index];
        auto packedSize = CompressStream(
            *variant.file, variant.file->Size(), request.lzma, settings,
            [&into](std::span<const std::uint8_t> piece) { return into.Write(piece); },
            reporter(index));
        if (!packedSize) {
            return MakeError(std::string(variant.option) + " " + variant.path + ": " +
                             packedSize.error().message);
        }
        variant.packedSize = *packedSize;
        return Success();
    };

    if (!parallel) {
        for (std::size_t index = 0; index < variants.size(); ++index) {
            if (auto ok = compress(index, out); !ok) return ok;
        }
        return Success();
    }
    auto scratch = io::OutputFile::CreateScratch(request.outputPath);
    if (!scratch) return MakeError("-o " + scratch.error().message);
    Status second = Success();
    // The worker touches only variants[1], the scratch file and `second`, while this thread
    // compresses variants[0] into the output. What they share is the progress state, guarded by
    // the lock.
    std::thread worker([&] { second = compress(1, **scratch); });
    const Status first = compress(0, out);
    // The join comes before either result is looked at. Returning early with the thread still
    // joinable would end the process, and `second` and the packed size of variants[1] may be read
    // only once the worker is done.
    worker.join();
    if (!first) return first;
    if (!second) return second;
    return CopyInto(out, WrittenBytes(**scratch, variants[1].packedSize), variants[1].packedSize,
                    "the scratch file");
}

// Reads back `length` bytes of what is now in the file from `begin`, piece by piece.
template <typename Consume>
Status ReadBack(const io::OutputFile& out, std::uint64_t begin, std::uint64_t length,
                const std::string& outputPath, Consume&& consume) {
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, length)));
    for (std::uint64_t done = 0; done < length;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
        if (out.ReadAt(begin + done, chunk.data(), want) != want) {
            return MakeError(outputPath + ": could not read back what was written");
        }
        consume(std::span<const std::uint8_t>(chunk.data(), want));
        done += want;
    }
    return Success();
}

// Fills in the loader header, with the CRC over what is now in the file (read back, so it
// covers exactly the bytes the loader will read), then the PE checksum over the whole file as
// it now is, and makes the package appear.
Status SealPackage(io::OutputFile& out, PackagePlan& plan, std::size_t checksumOffset,
                   const BuildRequest& request) {
    const std::string& outputPath = request.outputPath;
    Crc32Accumulator crc;
    if (auto ok = ReadBack(out, plan.loaderHeader.PackageOffset, plan.loaderHeader.CrcLength,
                           outputPath, [&](auto piece) { crc.Add(piece); });
        !ok) {
        return ok;
    }
    plan.loaderHeader.CrcValue = plan.loaderHeader.CrcLength == 0 ? 0 : crc.Value();
    package::LoaderHeaderBytes loaderHeaderBytes{};
    package::EncodeLoaderHeader(plan.loaderHeader, loaderHeaderBytes.data());
    if (auto ok = out.WriteAt(kLoaderHeaderOffset, loaderHeaderBytes); !ok) return ok;
    // Windows checks it only for drivers and a few system files, but tools that check
    // signatures report a stale one. The CRC does not cover the image, so the order is free.
    pe::ChecksumAccumulator checksum(checksumOffset);
    if (auto ok = ReadBack(out, 0, plan.minimumFileSize, outputPath,
                           [&](auto piece) { checksum.Add(piece); });
        !ok) {
        return ok;
    }
    std::array<std::uint8_t, 4> checksumBytes{};
    package::WriteUint32(checksumBytes.data(), checksum.Value());
    if (auto ok = out.WriteAt(checksumOffset, checksumBytes); !ok) return ok;
    if (request.stillWanted) {
        if (auto ok = request.stillWanted(); !ok) return ok;
    }
    return out.Commit();
}

// The loader image the package starts with: checked, with the identity asked for.
Result<std::vector<std::uint8_t>> PrepareLoaderImage(const BuildRequest& request,
                                                     std::string& notice) {
    auto loaderImage = LoadLoaderImage(request.loaderPath);
    if (!loaderImage || request.identity.empty()) return loaderImage;
    return ApplyIdentityEdit(*loaderImage, request.loaderPath.value_or("(built in)"),
                             request.identity, notice);
}

Result<std::unique_ptr<io::InputFile>> OpenAppendedData(const BuildRequest& request) {
    if (!request.appendPath) return std::unique_ptr<io::InputFile>();
    auto opened = io::InputFile::Open(*request.appendPath);
    if (!opened) return MakeError("--append " + opened.error().message);
    return opened;
}

// What follows the compressed programs: the texts, the appended data (the `appendedSize` bytes
// planned for) and the padding.
Status WriteTextsAndAppendedData(io::OutputFile& out, const BuildRequest& request,
                                 const ByteSource* appended, std::uint64_t appendedSize,
                                 std::uint64_t paddingSize) {
    if (auto ok = out.Write(EncodeUtf16Le(request.wrongArchitectureText)); !ok) return ok;
    if (auto ok = out.Write(EncodeUtf16Le(request.unsupportedSystemText)); !ok) return ok;
    if (appended) {
        if (auto ok = CopyInto(out, *appended, appendedSize, "--append " + *request.appendPath);
            !ok) {
            return ok;
        }
    }
    if (paddingSize != 0) {
        const std::array<std::uint8_t, 1> zero{};
        if (auto ok = out.Write(zero); !ok) return ok;
    }
    return Success();
}

// The package header of the plan with the requirements and the compression's properties.
Status WritePackageHeader(io::OutputFile& out, const BuildRequest& request,
                          const package::LzmaSettings& settings, package::PackageHeader& header,
                          std::uint32_t packageOffset) {
    header.LzmaProperties = PackageProperties(request.lzma.form, settings);
    header.SupportedSystems = request.supportedSystems;
    header.MinWin10Release = request.win10Releases.min;
    header.MaxWin10Release = request.win10Releases.max;
    header.ElevationMode = request.elevationMode;
    package::PackageHeaderBytes headerBytes{};
    package::EncodePackageHeader(header, headerBytes.data());
    return out.WriteAt(packageOffset, headerBytes);
}

}  // namespace

Result<BuildSummary> BuildPackage(const BuildRequest& request, const BuildProgress& progress) {
    // Everything that can be refused without compressing comes first.
    auto settings = ResolveLzmaSettings(request.lzma);
    if (!settings) return settings.error();
    std::string notice;
    auto loaderImage = PrepareLoaderImage(request, notice);
    if (!loaderImage) return loaderImage.error();
    if (auto ok = CheckLoaderReads(request, *loaderImage); !ok) return ok.error();
    auto imageLayout = pe::ReadPeLayout(*loaderImage);
    if (!imageLayout) return imageLayout.error();
    const std::vector<std::uint8_t> extensionTable =
        EncodeExtensionTable(request.silentParameters, request.passiveParameters);
    auto variants = OpenSetupPrograms(request);
    if (!variants) return variants.error();
    auto appended = OpenAppendedData(request);
    if (!appended) return appended.error();
    const std::uint64_t appendedSize = *appended ? (*appended)->Size() : 0;
    // A dry run catches the limits that do not hinge on the compressed sizes before the
    // compression time is spent; the plan is made again with the real sizes below.
    {
        LayoutRequest dryRun = LayoutFor(request, loaderImage->size(), *variants, appendedSize);
        // An exact covered length can only be judged against the real package data.
        if (dryRun.crcCover.kind == CrcCover::Kind::kBytes) dryRun.crcCover = CrcCover{};
        if (auto ok = PlanPackage(dryRun); !ok) return ok.error();
    }

    auto output = io::OutputFile::Create(request.outputPath);
    if (!output) return MakeError("-o " + output.error().message);
    io::OutputFile& out = **output;
    if (auto ok = out.Write(*loaderImage); !ok) return ok.error();
    // The package header needs the compressed sizes: written last, over these zeros.
    const package::PackageHeaderBytes noHeader{};
    if (auto ok = out.Write(noHeader); !ok) return ok.error();
    if (auto ok = out.Write(extensionTable); !ok) return ok.error();
    if (auto ok = CompressSetupPrograms(out, *variants, request, *settings, progress); !ok) {
        return ok.error();
    }
    auto planned = PlanPackage(LayoutFor(request, loaderImage->size(), *variants, appendedSize));
    if (!planned) return planned.error();
    PackagePlan& plan = *planned;
    if (auto ok = WriteTextsAndAppendedData(out, request, appended->get(), appendedSize,
                                            plan.paddingSize);
        !ok) {
        return ok.error();
    }
    package::PackageHeader header = plan.packageHeader;
    if (auto ok =
            WritePackageHeader(out, request, *settings, header, plan.loaderHeader.PackageOffset);
        !ok) {
        return ok.error();
    }
    if (auto ok = SealPackage(out, plan, imageLayout->checksumOffset, request); !ok) {
        return ok.error();
    }
    if (request.crcCover.kind == CrcCover::Kind::kBytes &&
        plan.loaderHeader.CrcLength > request.crcCover.bytes) {
        if (!notice.empty()) notice += "\nstubpack build: ";
        notice += "--crc-cover " + Number(request.crcCover.bytes) + ": the CRC covers " +
                  Number(plan.loaderHeader.CrcLength) +
                  " bytes, to the end of the extension table, which the loader refuses "
                  "uncovered";
    }
    return BuildSummary{plan, header, notice};
}

}  // namespace stubpack
