// The identity reader and writer of stubpack, with the fuzzer's bytes as the PE file (the
// --identity-from source, or a loader given with --loader) and as an .ico file.
//
// Whatever the bytes, reading ends in an identity or a clean refusal. Where an identity is read,
// writing it back into the same image either is refused cleanly or gives an image that keeps
// the first 128 bytes and the PE header's position, and whose identity reads back the same.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "identity.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool SameImages(const std::vector<stubpack::IconImage>& a,
                const std::vector<stubpack::IconImage>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].data != b[i].data || a[i].width != b[i].width || a[i].height != b[i].height ||
            a[i].bitCount != b[i].bitCount) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)stubpack::ParseIconFile(bytes);

    auto identity = stubpack::ReadIdentity(bytes);
    if (!identity) return 0;
    stubpack::IdentityChange change;
    change.icon = identity->icon;
    change.version = identity->version;
    if (!change.icon && !change.version) return 0;
    auto rewritten = stubpack::RewriteIdentity(bytes, change);
    if (!rewritten) return 0;

    FUZZ_CHECK(rewritten->size() >= 128 && std::memcmp(rewritten->data(), data, 128) == 0,
               "the DOS header and the PE header's position changed");
    auto again = stubpack::ReadIdentity(*rewritten);
    FUZZ_CHECK(again.ok(), "the rewritten image cannot be read: " + again.error().message);
    if (change.icon) {
        FUZZ_CHECK(again->icon && SameImages(*again->icon, *change.icon),
                   "the icon did not read back as written");
    }
    if (change.version) {
        FUZZ_CHECK(again->version && again->version->strings == change.version->strings,
                   "the version strings did not read back as written");
    }
    return 0;
}
