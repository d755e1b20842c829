// The caption of the loader's window: the product the package installs, as its author named it
// in the package's version information, else the package's file name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace runtime {

// The ProductName of the first string table that holds one in the `count` words at `words`, a
// version resource (VS_VERSION_INFO: the fixed part, StringFileInfo with its string tables,
// VarFileInfo with its Translation), up to its first NUL. Empty where there is none, or where the
// blocks that lead to it do not fit the lengths their parents claim, or where the value has no NUL
// before its block's end. A view into `words`, followed by its NUL.
std::u16string_view ProductNameOf(const char16_t* words, std::uint32_t count);

// The window's title: the ProductName of the own version information where the author gave one,
// else `fileName`. A name that is empty or only spaces is none, and so is the loader's own: a
// package built without version information of its author's carries the loader's. Points into
// the one or the other, NUL-terminated.
const char16_t* ChooseWindowTitle(const std::u16string& fileName);

}  // namespace runtime
