#include "effects/dsp/ExactTanh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using drovane::fx::exactTanh;
using drovane::fx::exactTanhBlock;

namespace
{
float fromBits(std::uint32_t bits)
{
    float x;
    std::memcpy(&x, &bits, sizeof(x));
    return x;
}

std::int64_t ulpDistance(float a, float b)
{
    std::int32_t ia, ib;
    std::memcpy(&ia, &a, sizeof(a));
    std::memcpy(&ib, &b, sizeof(b));
    return std::abs(static_cast<std::int64_t>(ia) - ib);
}
} // namespace

TEST(ExactTanh, IsTheNearestFloatAcrossTheWholeRange)
{
    // Every 997th positive float from 0 to infinity, both signs: the double-precision tanh rounded
    // once is the nearest float, and the C library's tanhf is never more than two ulps away.
    long long checked = 0;
    for (std::uint32_t bits = 0; bits < 0x7f800000u; bits += 997, ++checked)
    {
        const float x = fromBits(bits);
        const float expected = static_cast<float>(std::tanh(static_cast<double>(x)));
        ASSERT_EQ(exactTanh(x), expected) << std::hexfloat << x;
        ASSERT_EQ(exactTanh(-x), -expected) << std::hexfloat << x;
        ASSERT_LE(ulpDistance(exactTanh(x), std::tanh(x)), 2) << std::hexfloat << x;
    }
    EXPECT_GT(checked, 2000000);
}

TEST(ExactTanh, SpecialValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(exactTanh(inf), 1.0f);
    EXPECT_EQ(exactTanh(-inf), -1.0f);
    EXPECT_EQ(exactTanh(1000.0f), 1.0f);
    EXPECT_TRUE(std::signbit(exactTanh(-0.0f)));
    EXPECT_EQ(exactTanh(0.0f), 0.0f);
    EXPECT_EQ(exactTanh(1e-40f), 1e-40f); // subnormal inputs come back unchanged
    EXPECT_TRUE(std::isnan(exactTanh(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_FLOAT_EQ(exactTanh(0.25f), 0.24491866f);
    EXPECT_FLOAT_EQ(exactTanh(1.0f), 0.76159416f);
}

TEST(ExactTanh, BlockFormAgreesBitForBitWithTheSingleValueForm)
{
    // Every count up to 41, so that the eight-wide, four-wide, two-wide and single-value paths all run.
    std::vector<float> values;
    unsigned seed = 12345;
    for (int i = 0; i < 41; ++i)
    {
        seed = seed * 1664525u + 1013904223u;
        values.push_back((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 24.0f);
    }
    values[3] = std::numeric_limits<float>::infinity();
    values[8] = -0.0f;
    values[13] = 3e-39f;
    values[21] = -1e30f;

    for (std::size_t count = 0; count <= values.size(); ++count)
    {
        std::vector<float> out(count + 1, 99.0f);
        exactTanhBlock(values.data(), out.data(), count);
        for (std::size_t i = 0; i < count; ++i)
        {
            const float expected = exactTanh(values[i]);
            ASSERT_EQ(std::memcmp(&out[i], &expected, sizeof(float)), 0)
                << "count " << count << " index " << i;
        }
        EXPECT_EQ(out[count], 99.0f); // nothing written past the end
    }

    std::vector<float> inPlace(values);
    exactTanhBlock(inPlace.data(), inPlace.data(), inPlace.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(inPlace[i], exactTanh(values[i]));
}
