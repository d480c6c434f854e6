#pragma once

#include <cmath>
#include <complex>

/*  Magnitudes of the equaliser's stage designs, worked out in double precision from the Audio EQ
    Cookbook forms, for checking a settled equaliser's measured response. f0 and f in Hz, g in dB. */
namespace testing_support::cookbook
{
inline double biquadDb(double b0, double b1, double b2, double a0, double a1, double a2, double f, double fs)
{
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
    return 20.0 * std::log10(std::abs((b0 + b1 * z + b2 * z * z) / (a0 + a1 * z + a2 * z * z)));
}

/** High-pass (high = true) or low-pass with the equaliser's alpha divisor 1.414. */
inline double passDb(bool high, double f0, double f, double fs)
{
    const double w0 = 2 * M_PI * f0 / fs, cs = std::cos(w0), alpha = std::sin(w0) / 1.414;
    const double s = high ? 1 + cs : 1 - cs;
    return biquadDb(s / 2, high ? -s : s, s / 2, 1 + alpha, -2 * cs, 1 - alpha, f, fs);
}

/** High shelf (high = true) or low shelf with slope 1. */
inline double shelfDb(bool high, double f0, double g, double f, double fs)
{
    const double A = std::pow(10.0, g / 40), w0 = 2 * M_PI * f0 / fs, cs = std::cos(w0);
    const double beta = 2 * std::sqrt(A) * std::sin(w0) / std::sqrt(2.0);
    const double sg = high ? -1 : 1;
    return biquadDb(A * ((A + 1) - sg * (A - 1) * cs + beta), sg * 2 * A * ((A - 1) - sg * (A + 1) * cs),
                    A * ((A + 1) - sg * (A - 1) * cs - beta), (A + 1) + sg * (A - 1) * cs + beta,
                    -sg * 2 * ((A - 1) + sg * (A + 1) * cs), (A + 1) + sg * (A - 1) * cs - beta, f, fs);
}

inline double bellDb(double f0, double q, double g, double f, double fs)
{
    const double A = std::pow(10.0, g / 40), w0 = 2 * M_PI * f0 / fs, cs = std::cos(w0);
    const double alpha = std::sin(w0) / (2 * q);
    return biquadDb(1 + alpha * A, -2 * cs, 1 - alpha * A, 1 + alpha / A, -2 * cs, 1 - alpha / A, f, fs);
}
} // namespace testing_support::cookbook
