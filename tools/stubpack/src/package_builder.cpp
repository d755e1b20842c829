#include "package_builder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "embedded_loader.h"
#include "file_io.h"
#include "pe_format.h"
#include "text.h"

namespace stubpack {
namespace {

using package::kLoaderHeaderEnd;
using package::kLoaderHeaderOffset;
using package::kLoaderHeaderSize;
using package::kMaxStreamSize;
using package::kPackageHeaderSize;
using package::kPositionLimit;

constexpr std::uint64_t kDetachedSizeLimit = std::uint64_t{1} << 32;  // exclusive
constexpr std::size_t kCopyChunk = 1 << 20;

std::string Number(std::uint64_t value) {
    return std::to_string(value);
}

// Offsets at which the loader starts to read must be below 2^31.
Status CheckPosition(std::uint64_t position, std::string_view what) {
    if (position < kPositionLimit) return Success();
    return MakeError("the package is too large: " + std::string(what) + " would be at offset " +
                     Number(position) + ", at or beyond 2^31");
}

Status CheckStreamSize(std::uint64_t size, std::string_view what) {
    if (size <= kMaxStreamSize) return Success();
    return MakeError(std::string(what) + " is " + Number(size) + " bytes, more than the " +
                     Number(kMaxStreamSize) + " bytes the loader can hold");
}

// zlib's CRC-32 (the same as package::CalcCrc32), fed piece by piece.
class Crc32Accumulator {
  public:
    void Add(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), kCopyChunk);
            crc_ = crc32(crc_, bytes.data(), static_cast<uInt>(n));
            bytes = bytes.subspan(n);
        }
    }
    std::uint32_t Value() const { return static_cast<std::uint32_t>(crc_); }

  private:
    uLong crc_ = crc32(0, nullptr, 0);
};

std::vector<std::uint8_t> Concatenate(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The checked loader image: the file at `path`, or without one the loader built into stubpack.
Result<std::vector<std::uint8_t>> LoadLoaderImage(const std::optional<std::string>& path) {
    if (!path) {
        const std::span<const std::uint8_t> embedded = EmbeddedLoaderImage();
        if (auto ok = CheckLoaderImage(embedded); !ok) {
            return MakeError("the built-in loader: " + ok.error().message);
        }
        return std::vector<std::uint8_t>(embedded.begin(), embedded.end());
    }
    auto image = io::ReadWholeFile(*path, kPositionLimit - 1);
    if (!image) return MakeError("--loader " + image.error().message);
    if (auto ok = CheckLoaderImage(*image); !ok) {
        return MakeError("--loader " + *path + ": " + ok.error().message);
    }
    return image;
}

}  // namespace

Status CheckLoaderImage(std::span<const std::uint8_t> image) {
    if (image.size() < pe::kDosHeaderSize || image[0] != 'M' || image[1] != 'Z') {
        return MakeError("not a PE executable (no MZ header)");
    }
    const std::uint32_t peOffset = package::ReadUint32(image.data() + pe::kPeOffsetField);
    if (peOffset > image.size() || image.size() - peOffset < pe::kPeSignature.size() ||
        !std::equal(pe::kPeSignature.begin(), pe::kPeSignature.end(), image.begin() + peOffset)) {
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
    return Success();
}

Result<std::u16string> PackageText(std::string_view utf8, std::string_view option) {
    auto text = Utf8ToUtf16(utf8);
    if (!text) return MakeError(std::string(option) + ": " + text.error().message);
    if (text->size() > package::kMaxTextLength) {
        return MakeError(std::string(option) + ": the text is " + Number(text->size()) +
                         " UTF-16 code units long, more than 65535");
    }
    return text;
}

Result<CrcCover> ParseCrcCover(std::string_view text) {
    if (text == "loader") return CrcCover{CrcCover::Kind::kLoaderData, 0};
    if (text == "all") return CrcCover{CrcCover::Kind::kAll, 0};
    auto bytes = ParseSize(text, package::kCrcLengthLimit - 1, "--crc-cover");
    if (!bytes) {
        return MakeError("--crc-cover: \"" + std::string(text) +
                         "\" is not loader, all or a byte count below 2^31");
    }
    return CrcCover{CrcCover::Kind::kBytes, *bytes};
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
    if (auto ok = place(request.setup32, header.Setup32, "32-bit setup program"); !ok) {
        return ok.error();
    }
    if (auto ok = place(request.setup64, header.Setup64, "64-bit setup program"); !ok) {
        return ok.error();
    }
    if (request.refuse64Bit) header.Setup64.Offset = package::kRefuse64BitWindows;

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
        return ok.error();
    }
    if (auto ok = placeText(request.unsupportedSystemUnits, header.UnsupportedSystemMessage,
                            "the unsupported-system text");
        !ok) {
        return ok.error();
    }
    if (auto ok = CheckPosition(position, "LoaderDataEnd (the end of the texts)"); !ok)
        return ok.error();
    header.LoaderDataEnd = static_cast<std::uint32_t>(position);

    const std::uint64_t loaderData = position - request.loaderSize;
    plan.minimumFileSize = position + request.appendedSize;
    const std::uint64_t packageData = plan.minimumFileSize - request.loaderSize;

    std::uint64_t crcLength = loaderData;
    if (request.crcCover.kind == CrcCover::Kind::kAll) crcLength = packageData;
    if (request.crcCover.kind == CrcCover::Kind::kBytes) {
        crcLength = request.crcCover.bytes;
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

    if (request.detached) {
        if (plan.minimumFileSize >= kDetachedSizeLimit) {
            return MakeError("--detached: the package would be " + Number(plan.minimumFileSize) +
                             " bytes; a detached package must stay below 4 GiB");
        }
        loader.DetachedFileSize = static_cast<std::uint32_t>(plan.minimumFileSize);
    } else {
        loader.FileSizeLow = static_cast<std::uint32_t>(plan.minimumFileSize);
        loader.FileSizeHigh = static_cast<std::uint32_t>(plan.minimumFileSize >> 32);
    }
    return plan;
}

Result<BuildSummary> BuildPackage(const BuildRequest& request, const BuildProgress& progress) {
    // Everything that can be refused without compressing comes first.
    auto settings = ResolveLzmaSettings(request.lzma);
    if (!settings) return settings.error();

    auto loaderImage = LoadLoaderImage(request.loaderPath);
    if (!loaderImage) return loaderImage.error();

    struct Variant {
        const std::optional<std::string>& path;
        std::string_view option;
        std::string_view label;
        std::vector<std::uint8_t> data;
        std::optional<VariantSizes> sizes;
    };
    std::array<Variant, 2> variants{{
        {request.setup32Path, "--setup32", "32-bit setup program", {}, {}},
        {request.setup64Path, "--setup64", "64-bit setup program", {}, {}},
    }};
    for (Variant& variant : variants) {
        if (!variant.path) continue;
        auto data = io::ReadWholeFile(*variant.path, kMaxStreamSize);
        if (!data) return MakeError(std::string(variant.option) + " " + data.error().message);
        variant.data = std::move(*data);
        // The compressed size is not known yet; the decoded size stands in for the dry run.
        variant.sizes = VariantSizes{variant.data.size(), variant.data.size()};
    }

    std::unique_ptr<io::InputFile> appended;
    if (request.appendPath) {
        auto opened = io::InputFile::Open(*request.appendPath);
        if (!opened) return MakeError("--append " + opened.error().message);
        appended = std::move(*opened);
    }

    LayoutRequest layout;
    layout.loaderSize = loaderImage->size();
    layout.setup32 = variants[0].sizes;
    layout.setup64 = variants[1].sizes;
    layout.refuse64Bit = request.refuse64Bit;
    layout.wrongArchitectureUnits = request.wrongArchitectureText.size();
    layout.unsupportedSystemUnits = request.unsupportedSystemText.size();
    layout.appendedSize = appended ? appended->Size() : 0;
    layout.crcCover = request.crcCover;
    layout.detached = request.detached;
    // A dry run catches the limits that do not hinge on the compressed sizes before the
    // compression time is spent; the plan is made again with the real sizes below.
    {
        LayoutRequest dryRun = layout;
        // An exact covered length can only be judged against the real package data.
        if (dryRun.crcCover.kind == CrcCover::Kind::kBytes) dryRun.crcCover = CrcCover{};
        for (auto* sizes : {&dryRun.setup32, &dryRun.setup64}) {
            if (*sizes) (*sizes)->packed = 0;
        }
        if (auto ok = PlanPackage(dryRun); !ok) return ok.error();
    }

    std::vector<std::uint8_t> packed[2];
    for (std::size_t i = 0; i < variants.size(); ++i) {
        Variant& variant = variants[i];
        if (!variant.path) continue;
        auto compressed = CompressPayload(variant.data, request.lzma, *settings,
                                          [&](std::uint64_t consumed, std::uint64_t total) {
                                              if (progress)
                                                  progress(variant.label, consumed, total);
                                          });
        if (!compressed) {
            return MakeError(std::string(variant.option) + " " + *variant.path + ": " +
                             compressed.error().message);
        }
        packed[i] = std::move(*compressed);
        variant.sizes->packed = packed[i].size();
        variant.data = {};
    }
    layout.setup32 = variants[0].sizes;
    layout.setup64 = variants[1].sizes;
    auto planned = PlanPackage(layout);
    if (!planned) return planned.error();
    PackagePlan& plan = *planned;

    package::PackageHeader header = plan.packageHeader;
    header.LzmaProperties = package::EncodeLzmaProperties(*settings);
    header.SupportedSystems = request.supportedSystems;
    header.MinWin10Release = request.win10Releases.min;
    header.MaxWin10Release = request.win10Releases.max;
    header.ElevationMode = request.elevationMode;
    package::PackageHeaderBytes headerBytes{};
    package::EncodePackageHeader(header, headerBytes.data());

    // Everything the loader reads: header, programs, texts, up to LoaderDataEnd.
    const std::vector<std::uint8_t> wrongArchitecture =
        EncodeUtf16Le(request.wrongArchitectureText);
    const std::vector<std::uint8_t> unsupportedSystem =
        EncodeUtf16Le(request.unsupportedSystemText);
    const std::vector<std::uint8_t> loaderData =
        Concatenate({headerBytes, packed[0], packed[1], wrongArchitecture, unsupportedSystem});

    auto output = io::OutputFile::Create(request.outputPath);
    if (!output) return MakeError("-o " + output.error().message);
    io::OutputFile& out = **output;
    if (auto ok = out.Write(*loaderImage); !ok) return ok.error();
    if (auto ok = out.Write(loaderData); !ok) return ok.error();

    Crc32Accumulator crc;
    std::uint64_t uncovered = plan.loaderHeader.CrcLength;
    const auto cover = [&](std::span<const std::uint8_t> bytes) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(uncovered, bytes.size()));
        crc.Add(bytes.first(n));
        uncovered -= n;
    };
    cover(loaderData);

    if (appended) {
        std::vector<std::uint8_t> chunk(kCopyChunk);
        for (std::uint64_t offset = 0; offset < appended->Size();) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(kCopyChunk, appended->Size() - offset));
            if (appended->ReadAt(offset, chunk.data(), want) != want) {
                return MakeError("--append " + *request.appendPath +
                                 ": could not be read in full (did it change?)");
            }
            const std::span<const std::uint8_t> piece(chunk.data(), want);
            cover(piece);
            if (auto ok = out.Write(piece); !ok) return ok.error();
            offset += want;
        }
    }

    plan.loaderHeader.CrcValue = plan.loaderHeader.CrcLength == 0 ? 0 : crc.Value();
    package::LoaderHeaderBytes loaderHeaderBytes{};
    package::EncodeLoaderHeader(plan.loaderHeader, loaderHeaderBytes.data());
    if (auto ok = out.WriteAt(kLoaderHeaderOffset, loaderHeaderBytes); !ok) return ok.error();
    if (auto ok = out.Commit(); !ok) return ok.error();

    return BuildSummary{plan, header};
}

}  // namespace stubpack
