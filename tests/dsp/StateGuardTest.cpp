#include "framework/dsp/StateGuard.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace
{
bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Case
{
    float in;
    float atLevelLimit; // what the rule gives with quenlow::levelLimit
    float atStateLimit; // ... and with quenlow::stateLimit
};

// Audio passes bit for bit (signed zero and subnormals included); beyond a limit the value is held
// there with its sign; what is not finite becomes +0.
const std::vector<Case> cases = {
    { 0.0f, 0.0f, 0.0f },
    { -0.0f, -0.0f, -0.0f },
    { 1.0e-40f, 1.0e-40f, 1.0e-40f },
    { -1.0e-40f, -1.0e-40f, -1.0e-40f },
    { 0.25f, 0.25f, 0.25f },
    { 16.0f, 16.0f, 16.0f },
    { -16.0f, -16.0f, -16.0f },
    { std::nextafter(16.0f, 17.0f), 16.0f, std::nextafter(16.0f, 17.0f) },
    { -1.0e6f, -16.0f, -1.0e6f },
    { 1.0e30f, 16.0f, 1.0e6f },
    { -FLT_MAX, -16.0f, -1.0e6f },
    { std::numeric_limits<float>::infinity(), 0.0f, 0.0f },
    { -std::numeric_limits<float>::infinity(), 0.0f, 0.0f },
    { std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f },
    { -std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f },
};
} // namespace

TEST(StateGuard, PassesAudioHoldsTheAbsurdAndClearsWhatIsNotFinite)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_TRUE(sameBits(quenlow::guardState(c.in, quenlow::levelLimit), c.atLevelLimit));
        EXPECT_TRUE(sameBits(quenlow::guardState(c.in), c.atStateLimit));
        EXPECT_TRUE(sameBits((float)quenlow::guardState((double)c.in, 16.0), c.atLevelLimit));
    }
}

// The block form gives the scalar form's bits at every position, the vector body and the tail alike.
TEST(StateGuard, BlocksGiveTheSameBitsAsSingleSamples)
{
    std::vector<float> in;
    for (int round = 0; round < 3; ++round)
        for (const auto& c : cases)
            in.push_back(c.in);
    in.resize(in.size() - 2); // a length that leaves a tail after the groups of four

    std::vector<float> copied(in.size()), inPlace = in;
    quenlow::guardBlock(in.data(), copied.data(), (int)in.size(), quenlow::levelLimit);
    quenlow::guardBlock(inPlace.data(), (int)inPlace.size());
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameBits(copied[i], quenlow::guardState(in[i], quenlow::levelLimit)));
        EXPECT_TRUE(sameBits(inPlace[i], quenlow::guardState(in[i])));
    }
}
