#pragma once

#include "eq/dsp/SmoothedBiquad.h"
#include "eq/dsp/SpectrumCollector.h"
#include "eq/ui/SpectrumAnalyzer.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

/*  The equaliser's response graph: grid, pre and post spectrum, the summed response of the seven
    filter stages and the output gain, and five drag handles (low shelf, bells 1 to 3, high shelf).

    The curve is designed afresh at every paint from the live parameter values with the processing's
    own designs and bounds, each bell lowered by the reduction its dynamic band applies right now, and
    evaluated in double precision; the handles show the set frequency and gain. Dragging a handle sets
    its band's frequency and gain inside one host gesture; a double-click on a handle returns its gain
    to 0 dB; pressing a bell's handle reports the bell through `onBandSelected`.

    Message thread only. Its 24 Hz timer drains the spectrum hand-off even while the editor is hidden,
    and the analyser keeps the collector switched on exactly while the display exists. Parameter
    values and reductions are read as single atomic loads. The processor must outlive the display.

    Only the plot ever changes while the window is idle, so a tick repaints the plot, and only when
    a trace or something the curve and handles are drawn from has changed since the last tick. The
    plot is an opaque child of its own, so such a repaint draws nothing of the window or the card
    around it. The card, grid and scale do not change with the data: they are drawn once per size
    into an image, and the curve is worked out again only when its values change.

    While audio plays only the traces change, at every tick. So the plot is put together in an image
    of its own: the backdrop's pixels, the traces drawn straight into them, then what lies over the
    traces (legend, curve, fill and handles), which is drawn into a transparent layer only when its
    values change and copied over only where that layer has colour (while they change at every paint,
    it is drawn straight over the traces instead). A tick in which only the traces moved repaints only
    the rectangle around where they moved, and nothing when they did not move visibly (a trace that
    has decayed below the bottom edge). Where the window is drawn at another scale than 1 (a
    high-density screen) the plot is drawn with paths.
*/
class VocalEQDisplay : public juce::Component, public juce::Timer
{
public:
    VocalEQDisplay(juce::AudioProcessorValueTreeState& state, juce::AudioProcessor& processor,
                   SpectrumCollector& collector, const std::array<std::atomic<float>, 3>& gainReduction);
    ~VocalEQDisplay() override;

    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    /** Called with the bell index 0..2 when a bell's handle is pressed. */
    std::function<void(int)> onBandSelected;

    static constexpr int numHandles = 5;
    static constexpr float grabRadius = 20.0f;
    static constexpr float resetRadius = 18.0f;

    //==============================================================================
    // Mappings shared by the drawing and the mouse handling.

    /** The plot inside a display of the given local bounds. */
    static juce::Rectangle<float> plotFor(juce::Rectangle<int> localBounds) noexcept;
    /** y of a level in dB, limited to the +-24 dB scale. */
    static float levelToY(juce::Rectangle<float> plot, float levelDb) noexcept;
    /** x of a handle's frequency: 20 Hz and below on the left edge, 20 kHz and above on the right. */
    static float handleX(juce::Rectangle<float> plot, float frequency) noexcept;

    /** Where handle 0..4 is drawn now, from its parameters' values (fallback 1000 Hz, 0 dB). */
    juce::Point<float> handleCentre(int index) const noexcept;
    int getDraggedBand() const noexcept { return draggedBand; }

    //==============================================================================
    /** The seven stage designs and the output level the curve shows, at the rate fs. */
    struct Response
    {
        std::array<drovane::SmoothedBiquad::Coefficients, 7> stages;
        float outputDb = 0.0f;
        double sampleRate = 48000.0;

        /** Total level in dB at frequency f: the output level plus every stage's magnitude. */
        float levelAt(float f) const noexcept;
    };

    /** The designs the curve shows now: live parameters, live reductions, the processor's rate. */
    Response currentResponse() const;

    /** The rate the curve is drawn for: the processor's when finite and at least 1000 Hz, held at
        768 kHz at most as the equaliser holds it, else 48 kHz. */
    double drawingSampleRate() const noexcept;

    const SpectrumAnalyzer& getAnalyzer() const noexcept { return analyzer; }
    SpectrumAnalyzer& getAnalyzer() noexcept { return analyzer; }

private:
    struct Handle
    {
        juce::RangedAudioParameter* frequencyParameter = nullptr;
        juce::RangedAudioParameter* gainParameter = nullptr;
        std::atomic<float>* frequencyValue = nullptr;
        std::atomic<float>* gainValue = nullptr;
    };

    /** Everything the curve and the handles are drawn from, besides the traces. */
    using DrawnValues = std::array<float, 21>;
    DrawnValues drawnValues() const noexcept;
    /** The values something was last drawn from (none before the first time), compared bit for bit:
        a value that turns NaN, or changes sign at 0, counts as changed. */
    struct SeenValues
    {
        bool match(const DrawnValues& now) const noexcept
        {
            return known && std::memcmp(now.data(), values.data(), sizeof(DrawnValues)) == 0;
        }
        void note(const DrawnValues& now) noexcept
        {
            values = now;
            known = true;
        }

    private:
        DrawnValues values{};
        bool known = false;
    };

    /** The plot as the drawing clips to it, in whole pixels. */
    static juce::Rectangle<int> plotClip(juce::Rectangle<float> plot) noexcept;
    /** The plot's traces, curve and handles over the backdrop; the plot layer paints with it. */
    void paintPlot(juce::Graphics& g, juce::Point<int> layerPosition);
    /** Repaints the stretches of the plot where either trace has moved since it was last drawn. */
    void repaintMovedTraces();
    /** Takes the traces as they now lie in the plot to be the ones on screen. */
    void noteShownTraces(juce::Rectangle<float> plot);
    /** Legend, curve, fill and handles: what lies over the traces. */
    void drawOverTraces(juce::Graphics& g, juce::Rectangle<float> plot);
    /** Draws the layer over the traces afresh when its values or the plot's place have changed. */
    void updateOverlay(juce::Rectangle<float> plot, juce::Rectangle<int> clip, const DrawnValues& values);
    /** Backdrop, traces and (if asked) the layer over them into `composed`, which holds the plot's
        pixels `clip`; only its part `dirty` (inside `clip`) is put together. */
    void composePlot(juce::Rectangle<float> plot, juce::Rectangle<int> clip, juce::Rectangle<int> dirty,
                     bool withOverlay);
    /** Whether the display is large enough to draw its card at all. */
    static bool cardIsDrawn(juce::Rectangle<int> bounds) noexcept;
    /** Draws the backdrop image afresh when the display's size has changed. */
    void updateBackdrop(juce::Rectangle<int> bounds);
    /** Card, grid and scale: what does not change with the data. */
    void drawBackdrop(juce::Graphics& g, juce::Rectangle<int> bounds);
    /** The backdrop from its image where the card is opaque; its rim, over the window behind, directly. */
    void paintBackdrop(juce::Graphics& g, juce::Rectangle<int> bounds);

    void drawGrid(juce::Graphics& g, juce::Rectangle<float> plot);
    void drawResponse(juce::Graphics& g, juce::Rectangle<float> plot);
    /** Works out the curve and the fill under it for the plot from the live values. */
    void buildResponsePaths(juce::Rectangle<float> plot);
    void drawBands(juce::Graphics& g, juce::Rectangle<float> plot);
    void drawLabels(juce::Graphics& g, juce::Rectangle<float> plot);

    /** A raw parameter value by ID, or `fallback` when the tree has no such parameter. */
    float rawValue(const char* id, float fallback) const noexcept;

    const std::array<const char*, numHandles> frequencyIds{ { "lsf", "b1f", "b2f", "b3f", "hsf" } };
    const std::array<const char*, numHandles> gainIds{ { "lsg", "b1g", "b2g", "b3g", "hsg" } };
    const std::array<juce::Colour, numHandles> bandColours{
        { juce::Colour(0xff5db9fd), juce::Colour(0xff66e1d4), juce::Colour(0xfff8d178),
          juce::Colour(0xffff987c), juce::Colour(0xffc99aff) }
    };
    std::array<Handle, numHandles> handles;
    juce::AudioProcessorValueTreeState& valueTreeState;
    juce::AudioProcessor& processor;
    SpectrumAnalyzer analyzer;
    const std::array<std::atomic<float>, 3>& gainReduction;
    int draggedBand = -1;
    juce::Image backdrop;
    SeenValues tickValues; // as the timer last had the plot repainted for them
    juce::Path responseCurve, responseFill, responseOutline;
    SeenValues curveValues;
    juce::Rectangle<float> curvePlot;
    float curveScale = 1.0f;

    /** A stretch of one row of the overlay that has colour. */
    struct OverlayRun
    {
        int y, x, width;
    };
    juce::Image composed, overlay;
    std::array<std::vector<float>, 2> shownHeights; // of the pre and post traces as last repainted
    juce::Rectangle<float> shownPlot;
    std::vector<float> movedTop, movedBottom; // per stretch of trace points, while repainting
    std::vector<OverlayRun> overlayRuns;
    SeenValues overlayValues;
    juce::Rectangle<int> overlayClip;
    SeenValues paintedValues;

    /** The plot, over the display's plot area; mouse events pass through to the display. */
    class PlotLayer : public juce::Component
    {
    public:
        explicit PlotLayer(VocalEQDisplay& owner) : display(owner) {}
        void paint(juce::Graphics& g) override { display.paintPlot(g, getPosition()); }

    private:
        VocalEQDisplay& display;
    };
    PlotLayer plotLayer{ *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalEQDisplay)
};
