/*
 * Checks the proof that a copy on disk equals what was written. Each case announces the size,
 * feeds the written bytes, then feeds the bytes read back and only then asks for the verdict,
 * since a missing or extra byte shows only once everything is in. The simulated system's
 * allocation record tells whether the proof kept the whole content or not.
 */
#include "extract/copy_proof.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/unit/sim_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class CopyProofTest : public SimulatedWindowsTest {};

// Both ways of proving, kept whole and by digest, on the same changes: only the bytes written,
// in full and nothing more, pass; however the reads are pieced.
TEST_F(CopyProofTest, OnlyTheBytesWrittenReadBackPassWhetherKeptWholeOrDigested) {
    for (std::uint32_t size :
         {std::uint32_t{1000}, extract::kWholeProofLimit, extract::kWholeProofLimit + 1}) {
        Bytes written(size);
        // The i / 977 term breaks the 256-byte repeat of i * 31: byte 0 is 0, but byte 1024 is 1.
        for (std::uint32_t i = 0; i < size; ++i)
            written[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
        struct Case {
            const char* why;
            Bytes readBack;
            bool matches;
        };
        Bytes lastChanged = written;
        lastChanged.back() ^= 1;
        Bytes firstChanged = written;
        firstChanged.front() ^= 0x80;
        Bytes shorter(written.begin(), written.end() - 1);
        Bytes longer = written;
        longer.push_back(0);
        const Case cases[] = {
            {"the same bytes", written, true},
            {"the last byte changed", lastChanged, false},
            {"the first byte changed", firstChanged, false},
            {"a byte short", shorter, false},
            {"a byte more", longer, false},
        };
        for (const Case& c : cases) {
            for (std::uint32_t piece : {std::uint32_t{4096}, std::uint32_t{65537}}) {
                SCOPED_TRACE(testing::Message()
                             << size << " bytes, " << c.why << ", pieces of " << piece);
                // Clears the allocation record, so that largestAllocation below speaks for this
                // proof alone.
                sim::Reset();
                extract::CopyProof proof(size);
                for (std::uint32_t at = 0; at < size; at += piece) {
                    // The last piece is cut to what remains: 1000 bytes in pieces of 4096 make a
                    // single call with 1000.
                    proof.AddWritten(written.data() + at, std::min(piece, size - at));
                }
                // The read-back length can differ from size by one either way, so this loop needs
                // its own total.
                const auto total = static_cast<std::uint32_t>(c.readBack.size());
                for (std::uint32_t at = 0; at < total; at += piece) {
                    proof.AddReadBack(c.readBack.data() + at, std::min(piece, total - at));
                }
                EXPECT_EQ(proof.Matches(), c.matches);
                // Kept whole up to the limit, and only then.
                EXPECT_EQ(windows().largestAllocation >= size, size <= extract::kWholeProofLimit);
            }
        }
    }
}

}  // namespace
