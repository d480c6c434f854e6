#pragma once

#include <cmath>

/*  A parameter glide written out in its plainest form, for the reference models of the tests: the
    distance to the target shrinks by the glide fraction every sample, the value is the target plus
    that distance, and a distance below 1e-30 ends the glide. A new target glides on from the value
    in use; the target already set changes nothing. */
namespace testing_support
{
struct PlainGlide
{
    float value = 0.0f;
    float target = 0.0f;
    float left = 0.0f;

    void retarget(float t)
    {
        if (t != target)
        {
            left = value - t;
            target = t;
        }
    }

    void snap()
    {
        value = target;
        left = 0.0f;
    }

    void step(float fraction)
    {
        left = left - left * fraction;
        if (std::fabs(left) < 1e-30f)
            left = 0.0f;
        value = target + left;
    }
};
} // namespace testing_support
