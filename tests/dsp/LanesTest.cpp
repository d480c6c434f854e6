#include "effects/dsp/Lanes.h"

#include "support/Ulps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

using namespace drovane::fx::lanes;

namespace
{
std::int32_t bitsOf(float x)
{
    std::int32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    return bits;
}

} // namespace

TEST(Lanes, SineStaysWithinTwoUlpOverTheModulationRange)
{
    // Every 257th float from 0 to 1024 (well past the largest argument the reverb forms, about
    // 519), in all four lanes, against the double-precision sine rounded once to float. The
    // platform's vector sine is allowed 2 ulp from it; each lane depends on its own argument only.
    long long checked = 0;
    long long worst = 0;
    for (std::int32_t bits = 0; bits < bitsOf(1024.0f); bits += 257)
    {
        float x;
        std::memcpy(&x, &bits, sizeof(x));
        const float arguments[] = { x, -x, x + 0.5f, x * 0.25f };
        const Float4 lanes = sin4(Float4{ x, -x, x + 0.5f, x * 0.25f });
        const Float4 rotated = sin4(Float4{ x * 0.25f, x, -x, x + 0.5f });
        for (int k = 0; k < 4; ++k)
        {
            const float expected = static_cast<float>(std::sin(static_cast<double>(arguments[k])));
            worst = std::max(worst, testing_support::ulpsBetween(lanes[k], expected));
            ASSERT_EQ(lanes[k], rotated[(k + 1) % 4]) << arguments[k];
            ++checked;
        }
    }
    EXPECT_GT(checked, 4000000);
    EXPECT_LE(worst, 2);
}

TEST(Lanes, CopyFiniteReplacesOnlyNonFiniteSamples)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float in[] = { 1.0f, -inf, 3e38f, std::numeric_limits<float>::quiet_NaN(), 1e-42f, -0.0f, inf };
    float out[7];
    copyFinite(in, out, 7);
    const float expected[] = { 1.0f, 0.0f, 3e38f, 0.0f, 1e-42f, -0.0f, 0.0f };
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(bitsOf(out[i]), bitsOf(expected[i])) << i;
}
