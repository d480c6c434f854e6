#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <functional>

/*  Pixel helpers for the tests of the effect and meter displays: render a view on its own at a
    given size, compare colours with a tolerance for anti-aliasing, and find runs of a colour
    along a row. */
namespace testing_support
{
inline juce::Image renderView(juce::Component& view, int width, int height)
{
    view.setSize(width, height);
    return view.createComponentSnapshot(view.getLocalBounds(), true, 1.0f);
}

/** True when every channel differs by at most `tolerance`. */
inline bool sameColour(juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs((int)a.getRed() - (int)b.getRed()) <= tolerance &&
           std::abs((int)a.getGreen() - (int)b.getGreen()) <= tolerance &&
           std::abs((int)a.getBlue() - (int)b.getBlue()) <= tolerance &&
           std::abs((int)a.getAlpha() - (int)b.getAlpha()) <= tolerance;
}

/** A translucent colour as it shows over an opaque one. */
inline juce::Colour over(juce::Colour background, juce::Colour paint)
{
    return background.overlaidWith(paint);
}

/** Number of separate runs of pixels close to `colour` on row y between x0 and x1 (exclusive). */
inline int runsOnRow(const juce::Image& image, int y, int x0, int x1, juce::Colour colour, int tolerance = 12)
{
    int runs = 0;
    bool inside = false;
    for (int x = x0; x < x1; ++x)
    {
        const bool match = sameColour(image.getPixelAt(x, y), colour, tolerance);
        if (match && ! inside)
            ++runs;
        inside = match;
    }
    return runs;
}

/** Number of pixels in `area` for which `test` holds. */
inline int countPixels(const juce::Image& image, juce::Rectangle<int> area,
                       const std::function<bool(juce::Colour)>& test)
{
    int count = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (test(image.getPixelAt(x, y)))
                ++count;
    return count;
}
} // namespace testing_support
