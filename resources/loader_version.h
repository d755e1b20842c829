// The loader's own version information, for its resource script and for the code that tells it
// apart from an author's: a package whose product name is still this one carries no name of its
// own. One version, written twice: as the four numbers of the fixed part and as its text. Plain
// narrow literals, so that both the resource compiler and C++ take them.
#pragma once

#define STUB32_VERSION 1, 0, 0, 0
#define STUB32_VERSION_TEXT "1.0.0.0"
#define STUB32_PRODUCT_NAME "stub32"
