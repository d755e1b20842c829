/*
 * Feeds known messages to the SHA-256 code in pieces of several sizes and compares the digest,
 * written as hex, with the expected one. Each combination of message and piece size gets a hasher
 * of its own, filled by Add and closed by Finish.
 */
#include "extract/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const extract::Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t byte : digest) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 15]);
    }
    return hex;
}

// The published test vectors, each fed whole and in pieces of every awkward size, so that the
// block buffering is crossed at every offset.
TEST(Sha256, GivesThePublishedDigestsHoweverTheBytesArePieced) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // Padding takes at least 9 bytes, so 56 + 9 = 65 no longer fits a block of 64. The million
    // bytes fill exactly 15625 blocks, which leaves the padding a block to itself.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: two padding
                                                                      // blocks
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        // Size 0 stands for one single Add. Sizes 63 and 65 shift the fill of the block by one
        // byte with every call. For the empty message the other sizes never call Add at all.
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                  std::size_t{65}, std::size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << c.message.size() << " bytes in pieces of " << piece);
            extract::Sha256 sha;
            if (piece == 0) {
                sha.Add(c.message.data(), c.message.size());
            } else {
                for (std::size_t at = 0; at < c.message.size(); at += piece) {
                    sha.Add(c.message.data() + at, std::min(piece, c.message.size() - at));
                }
            }
            EXPECT_EQ(Hex(sha.Finish()), c.digest);
        }
    }
}

}  // namespace
