// The output of `stubpack inspect`: a report for people and the same facts as JSON for scripts;
// build and verify print parts of the same JSON.
#pragma once

#include <string>
#include <string_view>

#include "package_reader.h"

namespace stubpack {

// The schema of every JSON document stubpack prints, its "schema" field.
inline constexpr int kJsonSchema = 1;

// `name` is how the package is called in the report (its path).
std::string RenderReportText(std::string_view name, const PackageReport& report);
std::string RenderReportJson(std::string_view name, const PackageReport& report);
// RenderReportJson without the checks and the verdict: the package that build has written.
std::string RenderWrittenJson(std::string_view name, const PackageReport& report);
// `file`, `fileSize`, the checks and the verdict, named as in RenderReportJson: verify's report.
std::string RenderChecksJson(std::string_view name, const PackageReport& report);

// `text` as a JSON string literal, quotes included. `text` is UTF-8; control characters, quotes
// and backslashes are escaped, bytes that are not UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

// Short words for the outcomes, as used in both reports: "accepted", "read error", "truncated";
// "passed", "failed", "skipped".
std::string_view VerdictName(LoaderVerdict verdict);
std::string_view CheckStateName(CheckState state);

}  // namespace stubpack
