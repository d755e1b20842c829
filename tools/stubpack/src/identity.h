// The identity of a package as Windows shows it: the main icon and the version information of
// its loader image. Read from any PE image, and written into the loader's image in place of the
// loader's own, with every other resource of the loader (its manifest above all) kept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "icon_file.h"
#include "result.h"
#include "version_info.h"

namespace stubpack {

struct Identity {
    std::optional<std::vector<IconImage>> icon;  // the first group icon's images
    std::optional<VersionInfo> version;
};

// The first group icon in resource-directory order with its images, and the first version
// resource, of a PE32 or PE32+ image; either is absent when the image has none. Errors: not a
// PE file, malformed resources.
Result<Identity> ReadIdentity(std::span<const std::uint8_t> image);

using NumericVersion = std::pair<std::uint32_t, std::uint32_t>;  // the fixed part's two halves

struct IdentityChange {
    std::optional<std::vector<IconImage>> icon;  // replaces the images of the main icon
    // Replaces the version information; the loader's fixed part stays when this has none.
    // Without it, any of the strings and numbers below replace the loader's version information
    // as a whole: none of its strings and numbers stays, only its table's language.
    std::optional<VersionInfo> version;
    // Then sets these strings; a numeric FileVersion or ProductVersion also sets the fixed part
    // (without `version`, the one of the two given sets both of its numbers).
    std::vector<std::pair<std::u16string, std::u16string>> strings;
    // Then these numeric versions, whatever the strings say.
    std::optional<NumericVersion> fileNumbers;
    std::optional<NumericVersion> productNumbers;
    // What stubpack set on its own, in one line for the user ("" when nothing).
    std::string notice;
};

// The loader's image with `change` applied: the group icon "MAINICON" (made when missing) holds
// the new images, as new RT_ICON resources, and the old images no other group icon uses are
// gone; the first version resource holds the new version information. The DOS header, the PE
// header's position and bytes 128 to 151 stay as they are; the same input gives the same bytes.
Result<std::vector<std::uint8_t>> RewriteIdentity(std::span<const std::uint8_t> loader,
                                                  const IdentityChange& change);

// "KEY=VALUE" as given to --version-info: a key that is not empty, both UTF-8 without NUL.
Result<std::pair<std::u16string, std::u16string>> ParseVersionAssignment(std::string_view text);

// The identity options of `stubpack build`, by file name.
struct IdentityEdit {
    std::optional<std::string> iconPath;        // --icon FILE.ico
    std::optional<std::string> sourcePath;      // --identity-from FILE
    std::vector<std::string> versionInfo;       // --version-info KEY=VALUE, in command-line order
    std::optional<std::string> versionNumbers;  // --version-numbers A.B.C.D

    bool empty() const {
        return !iconPath && !sourcePath && versionInfo.empty() && !versionNumbers;
    }
};

// Reads the files of `edit` and checks its assignments; --icon and each --version-info key
// override what --identity-from brings. Without version information from --identity-from, a
// ProductVersion without a FileVersion gives the FileVersion the same text, and a ProductName
// without a FileDescription gives the FileDescription "NAME Setup" (both said in the notice).
// --version-numbers sets both numeric versions; without
// it a FileVersion or ProductVersion that is not 1 to 4 numbers keeps its text and sets the
// numeric version from its leading numbers (said in the notice), and one without leading
// numbers is refused. Errors start with the option.
Result<IdentityChange> LoadIdentityEdit(const IdentityEdit& edit);

// LoadIdentityEdit, then RewriteIdentity; errors of the rewrite start with "--loader
// `loaderName`: ". `notice` receives LoadIdentityEdit's.
Result<std::vector<std::uint8_t>> ApplyIdentityEdit(std::span<const std::uint8_t> loader,
                                                    std::string_view loaderName,
                                                    const IdentityEdit& edit, std::string& notice);

}  // namespace stubpack
