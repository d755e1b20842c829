// SHA-256's published test vectors and the piece sizes they are fed in, shared by the unit tests
// (host build) and the digest check that runs the loader's own i686 build under wine.
#pragma once

#include <cstddef>

namespace sha256_vectors {

struct Vector {
    // The message is `text` repeated `repeat` times.
    const char* text;
    std::size_t repeat;
    const char* digest;
};

inline constexpr Vector kVectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    // 56 bytes: the padding takes a second block.
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    // 112 bytes.
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
     "rlmnopqrsmnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// 0 is the message in one piece. The others cross the block buffering at every offset, end one
// byte short of a block, at a block and a byte past one, and give runs of several whole blocks
// in one call.
inline constexpr std::size_t kPieceSizes[] = {0, 1, 55, 63, 64, 65, 127, 1000, 262145};

}  // namespace sha256_vectors
