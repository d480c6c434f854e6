#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace testing_support
{
/** Distance between two floats in units in the last place, with +0 and -0 counted as one value:
    how the tests state how far a vector math function may be from its scalar form. */
inline long long ulpsBetween(float a, float b)
{
    const auto ordered = [](float x)
    {
        std::int32_t bits;
        std::memcpy(&bits, &x, sizeof(bits));
        return bits < 0 ? -static_cast<long long>(bits & 0x7fffffff) : static_cast<long long>(bits);
    };
    return std::llabs(ordered(a) - ordered(b));
}
} // namespace testing_support
