#include "extract/core/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "extract/core/sha256_instructions.h"
#include "tests/sha256_vectors.h"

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

// The three SHA instructions as the processor manuals define them, in plain code: with it the
// code of the instructions' path is proven on any processor, also one that has none of them.
struct ModelOfShaInstructions {
    struct Words {
        std::uint32_t w[4];  // w[0] is bits 31..0
    };
    static Words Of(__m128i v) {
        Words words;
        std::memcpy(words.w, &v, sizeof(words.w));
        return words;
    }
    static __m128i From(const Words& words) {
        __m128i v;
        std::memcpy(&v, words.w, sizeof(words.w));
        return v;
    }
    static std::uint32_t Ror(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    static std::uint32_t Sigma0(std::uint32_t x) { return Ror(x, 7) ^ Ror(x, 18) ^ (x >> 3); }
    static std::uint32_t Sigma1(std::uint32_t x) { return Ror(x, 17) ^ Ror(x, 19) ^ (x >> 10); }

    static __m128i Rounds2(__m128i cdgh, __m128i abef, __m128i wk) {
        const Words s1 = Of(cdgh), s2 = Of(abef), k = Of(wk);
        std::uint32_t a = s2.w[3], b = s2.w[2], e = s2.w[1], f = s2.w[0];
        std::uint32_t c = s1.w[3], d = s1.w[2], g = s1.w[1], h = s1.w[0];
        for (int i = 0; i < 2; ++i) {
            const std::uint32_t t1 =
                h + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + ((e & f) ^ (~e & g)) + k.w[i];
            const std::uint32_t t2 =
                (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        return From({{f, e, b, a}});
    }
    static __m128i Message1(__m128i words, __m128i next) {
        const Words w = Of(words), n = Of(next);
        return From({{w.w[0] + Sigma0(w.w[1]), w.w[1] + Sigma0(w.w[2]), w.w[2] + Sigma0(w.w[3]),
                      w.w[3] + Sigma0(n.w[0])}});
    }
    static __m128i Message2(__m128i sums, __m128i previous) {
        const Words s = Of(sums), p = Of(previous);
        const std::uint32_t w16 = s.w[0] + Sigma1(p.w[2]);
        const std::uint32_t w17 = s.w[1] + Sigma1(p.w[3]);
        return From({{w16, w17, s.w[2] + Sigma1(w16), s.w[3] + Sigma1(w17)}});
    }
};

// The three instructions on the processor, for operands `a`, `b`, `k`.
struct Results {
    __m128i rounds2, message1, message2;
};
template <class Instructions>
__attribute__((target("sha"))) Results RunEach(__m128i a, __m128i b, __m128i k) {
    return {Instructions::Rounds2(a, b, k), Instructions::Message1(a, b),
            Instructions::Message2(a, b)};
}

bool ProcessorHasShaInstructions() {
    return extract::FastestSha256Path() == extract::Sha256Path::kShaInstructions;
}

struct Compressor {
    const char* name;
    extract::Sha256Compressor compress;
    bool needsTheInstructions;
};

// Each way of compressing: the portable code (which the loader falls back to), the SHA
// instructions' code on the instructions, and the same code on their model.
const Compressor kCompressors[] = {
    {"Portable", extract::CompressorFor(extract::Sha256Path::kPortable), false},
    {"ShaInstructions", &extract::CompressOnShaInstructions<extract::ShaInstructions>, true},
    {"ShaInstructionsModel", &extract::CompressOnShaInstructions<ModelOfShaInstructions>, false},
};

class Sha256OnEachPath : public testing::TestWithParam<Compressor> {
  protected:
    void SetUp() override {
        // Run on a processor without them, the instructions would fault; their code is then
        // still proven on the model.
        if (GetParam().needsTheInstructions && !ProcessorHasShaInstructions()) {
            GTEST_SKIP() << "this processor has no SHA instructions";
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Paths, Sha256OnEachPath, testing::ValuesIn(kCompressors),
                         [](const testing::TestParamInfo<Compressor>& info) {
                             return std::string(info.param.name);
                         });

// The published test vectors, each fed whole and in pieces of every awkward size, so that the
// block buffering is crossed at every offset and runs of several whole blocks are compressed in
// one go.
TEST_P(Sha256OnEachPath, GivesThePublishedDigestsHoweverTheBytesArePieced) {
    for (const sha256_vectors::Vector& vector : sha256_vectors::kVectors) {
        std::string message;
        for (std::size_t i = 0; i < vector.repeat; ++i) message += vector.text;
        for (std::size_t piece : sha256_vectors::kPieceSizes) {
            SCOPED_TRACE(testing::Message() << message.size() << " bytes in pieces of " << piece);
            extract::Sha256 sha(GetParam().compress);
            if (piece == 0) {
                sha.Add(message.data(), message.size());
            } else {
                for (std::size_t at = 0; at < message.size(); at += piece) {
                    sha.Add(message.data() + at, std::min(piece, message.size() - at));
                }
            }
            EXPECT_EQ(Hex(sha.Finish()), vector.digest);
        }
    }
}

// Bytes of every value, in pieces that end at odd places, give the portable code's digest: the
// vectors above are mostly one letter again and again.
TEST_P(Sha256OnEachPath, AgreesWithThePortableCodeOnBytesOfEveryValue) {
    std::string bytes(200000, '\0');
    std::mt19937 random(12345);
    for (char& byte : bytes) byte = static_cast<char>(random());
    extract::Sha256 reference(extract::CompressorFor(extract::Sha256Path::kPortable));
    reference.Add(bytes.data(), bytes.size());
    extract::Sha256 sha(GetParam().compress);
    std::size_t at = 0;
    for (std::size_t piece = 1; at < bytes.size(); piece = piece * 7 % 4099 + 1) {
        const std::size_t take = std::min(piece, bytes.size() - at);
        sha.Add(bytes.data() + at, take);
        at += take;
    }
    EXPECT_EQ(Hex(sha.Finish()), Hex(reference.Finish()));
}

// The model is what the processor does, for any operands: so on a processor without the
// instructions, the model's run above proves the code that would run on them.
TEST(Sha256, TheModelOfTheShaInstructionsIsWhatTheProcessorDoes) {
    if (!ProcessorHasShaInstructions()) GTEST_SKIP() << "this processor has no SHA instructions";
    std::mt19937 random(7);
    const auto operand = [&random] {
        ModelOfShaInstructions::Words words;
        for (std::uint32_t& word : words.w) word = random();
        return ModelOfShaInstructions::From(words);
    };
    const auto same = [](__m128i x, __m128i y) { return std::memcmp(&x, &y, sizeof(x)) == 0; };
    for (int i = 0; i < 1000; ++i) {
        const __m128i a = operand(), b = operand(), k = operand();
        const Results processor = RunEach<extract::ShaInstructions>(a, b, k);
        const Results model = RunEach<ModelOfShaInstructions>(a, b, k);
        ASSERT_TRUE(same(processor.rounds2, model.rounds2)) << "at " << i;
        ASSERT_TRUE(same(processor.message1, model.message1)) << "at " << i;
        ASSERT_TRUE(same(processor.message2, model.message2)) << "at " << i;
    }
}

// The SHA instructions are taken only where cpuid reports all three features they are used
// with; without any one of them the portable code runs.
TEST(Sha256, TakesTheShaInstructionsOnlyWhereCpuidReportsAllTheyNeed) {
    struct Case {
        bool ssse3, sse41, sha;
        extract::Sha256Path path;
    };
    const Case cases[] = {
        {true, true, true, extract::Sha256Path::kShaInstructions},
        {true, true, false, extract::Sha256Path::kPortable},
        {false, true, true, extract::Sha256Path::kPortable},
        {true, false, true, extract::Sha256Path::kPortable},
        {false, false, false, extract::Sha256Path::kPortable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ssse3 << c.sse41 << c.sha);
        EXPECT_EQ(extract::Sha256PathFor({c.ssse3, c.sse41, c.sha}), c.path);
    }
}

// cpuid's bits are read where they are: the features agree with the flags Linux reports for
// this processor.
TEST(Sha256, ReadsTheFeaturesCpuidReports) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags line";
    std::istringstream words(line.substr(line.find(':') + 1));
    std::vector<std::string> flags{std::istream_iterator<std::string>(words), {}};
    const auto has = [&flags](const char* flag) {
        return std::find(flags.begin(), flags.end(), flag) != flags.end();
    };
    const extract::Sha256CpuFeatures features = extract::QueryCpuFeatures();
    EXPECT_EQ(features.ssse3, has("ssse3"));
    EXPECT_EQ(features.sse41, has("sse4_1"));
    EXPECT_EQ(features.sha, has("sha_ni"));
    EXPECT_EQ(extract::FastestSha256Path(), extract::Sha256PathFor(features));
}

// Asking for the portable path gives the portable code even where the instructions are there;
// asking for the instructions gives them only where the processor has them.
TEST(Sha256, ThePortablePathCanBeForcedAndTheInstructionsAreAskedForOnlyWhereThere) {
    const extract::Sha256Compressor portable =
        extract::CompressorFor(extract::Sha256Path::kPortable);
    const extract::Sha256Compressor instructions =
        &extract::CompressOnShaInstructions<extract::ShaInstructions>;
    EXPECT_NE(portable, instructions);
    EXPECT_EQ(extract::CompressorFor(extract::Sha256Path::kShaInstructions),
              ProcessorHasShaInstructions() ? instructions : portable);
}

}  // namespace
