#pragma once

#include <cstddef>

namespace drovane::fx
{

/*  The hyperbolic tangent of a float, evaluated in double precision and rounded once: the float
    nearest the true value for every input (the C library's tanhf is up to two ulps away), and
    the same value whether it is computed alone or in a block. The block form runs several
    values per instruction; it is what keeps the saturation's curves affordable at four times
    the host rate. Pure; callable from any thread.
*/
float exactTanh(float x) noexcept;

/** exactTanh of count values; out may equal in. The inputs must not be NaN. */
void exactTanhBlock(const float* in, float* out, std::size_t count) noexcept;

} // namespace drovane::fx
