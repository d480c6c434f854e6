#pragma once

#include "eq/dsp/SpectrumCollector.h"

#include <juce_dsp/juce_dsp.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/*  The pre and post spectrum traces behind the equaliser's response curve.

    It is the collector's only reader: from construction to destruction the collector's `active`
    flag is on, so the audio thread queues its input (PRE) and output (POST). Each `update` drains
    both queues into 2048-sample rings and analyses each ring that received samples: a 2048-point
    FFT under a symmetric Hann window, a one-sided amplitude per bin, the power average of both
    channels in dBFS, smoothed with separate rise and fall factors. A stream that stops delivering
    decays by 4 dB per update. A change of the collector's sample rate empties the queues and
    starts both traces afresh.

    Message thread only (the display's timer and paint). `update` allocates nothing: rings, levels,
    window and transform buffer are fixed-size members. The collector must outlive the analyser.
*/
class SpectrumAnalyzer
{
public:
    static constexpr int fftOrder = 11;
    static constexpr int fftSize = 1 << fftOrder;   // 2048
    static constexpr int numBins = fftSize / 2 + 1; // 1025, DC to half the rate
    static constexpr float floorDb = -120.0f;
    static constexpr float idleDecayDb = 4.0f;
    static constexpr float riseFactor = 0.62f;
    static constexpr float fallFactor = 0.16f;

    /** One analysed stream. */
    struct Frame
    {
        float left[fftSize];
        float right[fftSize];
        float levelsDb[numBins];
        int writePos; ///< ring slot of the next sample; once full, also the oldest sample
        int filled;   ///< samples held, up to fftSize
        int pending;  ///< samples since the last analysis, up to fftSize
        bool valid;   ///< analysed at least once since the last reset

        void reset() noexcept;
        void push(float l, float r) noexcept;
    };

    /** Attaches to the collector: drops whatever it queued so far and switches it on. */
    explicit SpectrumAnalyzer(SpectrumCollector& collector);
    /** Switches the collector off before anything else goes. */
    ~SpectrumAnalyzer();

    /** Adopts a changed sample rate, drains both queues and analyses both streams. Returns whether
        either trace may now look different (new analysis, decay above the floor, or a restart). */
    bool update() noexcept;

    /** Both traces, the legend and the trace scale into the display's plot area. */
    void draw(juce::Graphics& g, juce::Rectangle<float> area) const;

    /** What `draw` puts over the traces: the legend and the trace scale. */
    void drawLabels(juce::Graphics& g, juce::Rectangle<float> area) const;

    /** Both traces as `draw` strokes them, written straight into the pixels of an RGB or ARGB image
        whose top left pixel shows the display's point `origin`, clipped to the area and the image.

        Drawn per pixel column, which costs a small fraction of stroking the paths: each column gets
        the ink that the 1.25 px stroke of the trace's piece inside it leaves there, spread over the
        rows it covers, so lines look as thick and as smooth as the stroked ones. Only where a trace
        jumps steeply does the thin fringe that the stroke lays into the next columns stay in its
        own column. Allocates nothing once the display's size and rate are known. */
    void drawTraces(const juce::Image::BitmapData& pixels, juce::Point<int> origin,
                    juce::Rectangle<float> area) const;

    /** The path drawTrace strokes: one point per pixel column, 20 Hz to 20 kHz (or half the rate),
        0 dB at the top edge and -100 dB at the bottom. Empty for a frame that is not valid. */
    juce::Path tracePath(juce::Rectangle<float> area, const Frame& frame) const;

    /** The y of every point of the frame's trace in the area (their x run from the left edge, one
        pixel column apart); empty for a frame that draws no trace. Valid until the next call. */
    const std::vector<float>& traceHeightsFor(juce::Rectangle<float> area, const Frame& frame) const;
    /** The x of point `index` of a trace whose heights were just asked for. */
    float traceX(size_t index) const noexcept { return columns[index].x; }

    const Frame& getPre() const noexcept { return pre; }
    const Frame& getPost() const noexcept { return post; }
    double getSampleRate() const noexcept { return sampleRate; }
    float getWindowSum() const noexcept { return windowSum; }

private:
    void drawTrace(juce::Graphics& g, juce::Rectangle<float> area, const Frame& frame,
                   juce::Colour colour) const;
    /** Returns whether the frame's levels changed. */
    bool analyze(Frame& frame) noexcept;
    /** Windows one ring, oldest sample first, and leaves |X[k]| in fftBuffer[0 .. numBins - 1]. */
    void transform(const float* ring, int writePos) noexcept;

    /** Where one pixel column of a trace lies and which two bins it reads between. */
    struct TraceColumn
    {
        float x;
        int bin;
        float fraction;
    };
    /** Works out the columns for an area at the current rate, unless they are known already. */
    void updateColumns(juce::Rectangle<float> area) const;
    void buildTrace(juce::Path& path, juce::Rectangle<float> area, const Frame& frame) const;
    /** The trace's y for every column of the table; false when the frame draws no trace. */
    bool traceHeights(juce::Rectangle<float> area, const Frame& frame) const;
    template <typename PixelType>
    void rasteriseTrace(const juce::Image::BitmapData& pixels, juce::Point<int> origin,
                        juce::Rectangle<int> clip, juce::Colour colour) const;

    SpectrumCollector& collector;
    juce::dsp::FFT fft;
    Frame pre;
    Frame post;
    float window[fftSize];
    float fftBuffer[2 * fftSize];
    float windowSum = 0.0f;
    double sampleRate = 48000.0;

    // Drawing only: the column table depends on the area and the rate alone, so the logarithmic
    // frequency axis is worked out once, not at every paint; the paths keep their storage.
    mutable std::vector<TraceColumn> columns;
    mutable juce::Rectangle<float> columnsArea;
    mutable double columnsRate = 0.0;
    mutable juce::Path trace, traceOutline;
    // Per-column drawing: the trace's heights, and the ink of the column being drawn, one per row.
    mutable std::vector<float> heights, columnInk;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SpectrumAnalyzer)
};
