#pragma once

namespace drovane::twolane
{

using Float2 = float __attribute__((vector_size(8)));
using Double2 = double __attribute__((vector_size(16)));

/** SmoothedBiquad::process() on the two lanes of a double-precision vector at once: the same sum
    in the same grouping, the same floor below 1e-20 and the same state update in each lane, so
    each lane's results are bit-identical to the unit's. c holds b0, b1, b2, a1, a2 widened to
    double; state holds x1, x2, y1, y2. */
inline Float2 process(const Double2 (&c)[5], Double2 (&state)[4], Float2 x) noexcept
{
    const Double2 in = __builtin_convertvector(x, Double2);
    Double2 y = c[2] * state[1] + (c[0] * in + c[1] * state[0]) - c[3] * state[2] - c[4] * state[3];

    using Long2 = long long __attribute__((vector_size(16)));
    const Long2 magnitude = (Long2)y & 0x7fffffffffffffffLL;
    const Long2 keep = ~((Double2)magnitude < static_cast<double>(1e-20f));
    y = (Double2)((Long2)y & keep);

    state[1] = state[0];
    state[0] = in;
    state[3] = state[2];
    state[2] = y;
    return __builtin_convertvector(y, Float2);
}

} // namespace drovane::twolane
