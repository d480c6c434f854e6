#include "effects/ui/EffectVisual.h"

#include "effects/dsp/Saturation.h"
#include "framework/Theme.h"
#include "framework/ViewCard.h"

#include <algorithm>
#include <cmath>

namespace
{
const juce::Colour titleColour{ 0xffb8cbd3 }; // also the markers
const juce::Colour gridColour{ 0xff1d2d3a };
const juce::Colour secondVoice{ 0xfff2b35b };
const juce::Colour unityColour{ 0xff35505f };

constexpr int reverbKind = 7, delayKind = 8, saturationKind = 9;

/** Below this level an echo is taken as gone. */
constexpr float silentEcho = 0.0001f;

/** "As few decimals as needed": 375 gives 375, 37.5 gives 37.5. */
juce::String shortNumber(float v)
{
    return juce::String(v, 0);
}

juce::String fixedNumber(float v, int decimals)
{
    return juce::String(v, decimals);
}
} // namespace

EffectVisual::EffectVisual(juce::AudioProcessorValueTreeState& state, int pluginKind)
    : valueTreeState(state), kind(pluginKind)
{
}

EffectVisual::~EffectVisual() = default;

float EffectVisual::value(const char* parameterID) const
{
    const auto* raw = valueTreeState.getRawParameterValue(parameterID);
    return raw != nullptr ? raw->load(std::memory_order_relaxed) : 0.0f;
}

void EffectVisual::paint(juce::Graphics& g)
{
    const auto card = visual::drawCard(g, getLocalBounds());

    if (card.getWidth() < 175.0f || card.getHeight() < 100.0f)
        return;

    auto area = card.reduced(16.0f, 12.0f);
    const auto titleRow = area.removeFromTop(22.0f);
    g.setFont(juce::FontOptions(11.0f, juce::Font::bold));
    g.setColour(titleColour);
    const char* title = kind == reverbKind       ? "REVERB - DECAY SHAPE"
                        : kind == delayKind      ? "DELAY - ECHO PATTERN"
                        : kind == saturationKind ? "SATURATION - TRANSFER CURVE"
                                                 : "WIDTH - STEREO FIELD";
    g.drawText(title, titleRow, juce::Justification::centredLeft, true);

    const auto plot = area.reduced(4.0f, 6.0f);

    g.setColour(gridColour);
    for (int k = 1; k <= 3; ++k)
    {
        g.drawHorizontalLine((int)(plot.getY() + plot.getHeight() * (float)k / 4.0f), plot.getX(),
                             plot.getRight());
        g.drawVerticalLine((int)(plot.getX() + plot.getWidth() * (float)k / 4.0f), plot.getY(),
                           plot.getBottom());
    }

    if (kind == reverbKind)
        drawReverb(g, plot);
    else if (kind == delayKind)
        drawDelay(g, plot);
    else if (kind == saturationKind)
        drawSaturation(g, plot);
    else
        drawWidth(g, plot);
}

void EffectVisual::caption(juce::Graphics& g, juce::Rectangle<float> plot, const juce::String& text)
{
    g.setFont(juce::FontOptions(10.5f, juce::Font::plain));
    g.setColour(visual::muted);
    g.drawText(text, plot.removeFromBottom(16.0f), juce::Justification::centredRight, true);
}

juce::String EffectVisual::captionText() const
{
    if (kind == reverbKind)
        return reverbCaption();
    if (kind == delayKind)
        return delayCaption();
    if (kind == saturationKind)
        return saturationCaption();
    return widthCaption();
}

//==============================================================================
void EffectVisual::drawReverb(juce::Graphics& g, juce::Rectangle<float> plot)
{
    const float x = plot.getX(), y = plot.getY(), w = plot.getWidth(), h = plot.getHeight();
    const float bottom = y + h;

    const float p = value("predelay") * 0.001f;
    const float d = std::max(value("decay"), 0.1f);
    const float m = value("mix") * 0.01f;

    // 66 dB of level, so that -60 dB stays clear of the bottom edge.
    const float span = std::max(1.15f * d + p, 1.0f);
    const auto xAt = [&](float seconds) { return x + w * seconds / span; };
    const auto yAt = [&](float dB) { return bottom - h * (dB + 66.0f) / 66.0f; };

    juce::Path envelope;
    envelope.startNewSubPath(xAt(p), bottom);
    envelope.lineTo(xAt(p), yAt(0.0f));
    envelope.lineTo(xAt(p + d), yAt(-60.0f));
    envelope.lineTo(xAt(p + d), bottom);
    envelope.closeSubPath();
    g.setColour(visual::accent.withAlpha(juce::jlimit(0.0f, 1.0f, 0.1f + 0.25f * m)));
    g.fillPath(envelope);

    g.setColour(visual::accent);
    g.drawLine(xAt(p), yAt(0.0f), xAt(p + d), yAt(-60.0f), 2.0f);
    g.drawLine(xAt(0.0f), yAt(0.0f), xAt(0.0f), bottom, 2.0f);

    caption(g, plot, reverbCaption());
}

juce::String EffectVisual::reverbCaption() const
{
    static const char* const types[] = { "Room", "Plate", "Hall", "Spring" };
    const float p = value("predelay") * 0.001f;
    const float d = std::max(value("decay"), 0.1f);
    return juce::String(types[juce::jlimit(0, 3, (int)value("type"))]) + "  /  -60 dB at " +
           fixedNumber(p + d, 2) + " s";
}

//==============================================================================
int EffectVisual::echoPattern(float timeMs, float feedback, float mix, bool pingPong, float rightRatio,
                              std::array<Echo, 16>& echoes) noexcept
{
    int count = 0;
    if (! (mix > silentEcho))
        return count;

    float elapsed = 0.0f;
    for (int i = 1; i <= 8; ++i)
    {
        const float level = mix * std::pow(feedback, (float)(i - 1));
        if (pingPong)
        {
            const bool odd = (i % 2) == 1;
            elapsed += odd ? timeMs : rightRatio * timeMs;
            echoes[(size_t)count++] = { elapsed, level, ! odd };
        }
        else
        {
            echoes[(size_t)count++] = { (float)i * timeMs, level, false };
            echoes[(size_t)count++] = { (float)i * timeMs * rightRatio, level, true };
        }

        if (mix * std::pow(feedback, (float)i) <= silentEcho)
            break;
    }
    return count;
}

void EffectVisual::drawDelay(juce::Graphics& g, juce::Rectangle<float> plot)
{
    const float x = plot.getX(), y = plot.getY(), w = plot.getWidth(), h = plot.getHeight();
    const float bottom = y + h;

    const float t = std::max(value("time"), 1.0f);
    const float fb = value("feedback") * 0.01f;
    const float a = value("mix") * 0.01f;
    const bool pingPong = value("mode") > 0.5f;
    const float rr = juce::jlimit(0.5f, 2.0f, value("rtime") * 0.01f);

    const float span = 8.5f * t;
    const auto xAt = [&](float ms) { return x + w * ms / span; };

    g.setColour(titleColour);
    g.fillRect(xAt(0.0f) - 2.0f, y, 4.0f, h);

    std::array<Echo, 16> echoes;
    const int count = echoPattern(t, fb, a, pingPong, rr, echoes);
    for (int i = 0; i < count; ++i)
    {
        const auto& echo = echoes[(size_t)i];
        if (echo.timeMs > span)
            continue;
        // A 48 dB scale: -48 dB and below stand flat on the bottom.
        const float dB = 20.0f * std::log10(std::max(echo.level, silentEcho));
        const float height = h * juce::jlimit(0.0f, 1.0f, (dB + 48.0f) / 48.0f);
        g.setColour(echo.right ? secondVoice : visual::accent);
        g.fillRect(echo.right ? xAt(echo.timeMs) : xAt(echo.timeMs) - 3.0f, bottom - height, 6.0f, height);
    }

    caption(g, plot, delayCaption());
}

juce::String EffectVisual::delayCaption() const
{
    static const char* const notes[] = { "ms", "1/2", "1/4", "1/8 dotted", "1/8", "1/4 triplet", "1/16" };
    const float t = std::max(value("time"), 1.0f);
    const int note = (int)value("note");
    const float rtime = value("rtime");
    const float rr = juce::jlimit(0.5f, 2.0f, rtime * 0.01f);

    juce::String text = note > 0 ? juce::String(notes[std::min(note, 6)]) + " (host tempo; " +
                                       shortNumber(t) + " ms without one)"
                                 : shortNumber(t) + " ms";
    if (rr != 1.0f)
        text << "  /  right " << shortNumber(rtime) << "%";
    if (value("mode") > 0.5f)
        text << "  /  ping-pong";
    return text;
}

//==============================================================================
void EffectVisual::drawSaturation(juce::Graphics& g, juce::Rectangle<float> plot)
{
    const float x = plot.getX(), y = plot.getY(), w = plot.getWidth(), h = plot.getHeight();
    const float bottom = y + h;

    const auto mode = static_cast<drovane::fx::SaturationMode>(juce::jlimit(0, 2, (int)value("mode")));
    const float driveGain = std::pow(10.0f, value("drive") / 20.0f);
    const float m = value("mix") * 0.01f;

    const auto xAt = [&](float u) { return x + w * (u + 1.5f) / 3.0f; };
    const auto yAt = [&](float v) { return bottom - h * (juce::jlimit(-1.5f, 1.5f, v) + 1.5f) / 3.0f; };

    g.setColour(unityColour);
    g.drawLine(x, bottom, x + w, y, 1.0f);

    // Roughly undoes the drive's level rise, so that the curve's shape stays readable.
    const float norm = std::max(1.0f, 0.5f * driveGain + 0.5f);
    juce::Path curve;
    for (int k = 0; k <= 200; ++k)
    {
        const float u = -1.5f + 3.0f * (float)k / 200.0f;
        const float s = drovane::fx::saturate(mode, driveGain * u);
        const float v = u + m * (s / norm - u);
        if (k == 0)
            curve.startNewSubPath(xAt(u), yAt(v));
        else
            curve.lineTo(xAt(u), yAt(v));
    }
    g.setColour(visual::accent);
    g.strokePath(curve, juce::PathStrokeType(2.0f));

    caption(g, plot, saturationCaption());
}

juce::String EffectVisual::saturationCaption() const
{
    static const char* const modes[] = { "Tube", "Tape", "Clip" };
    juce::String text = juce::String(modes[juce::jlimit(0, 2, (int)value("mode"))]) + "  /  drive " +
                        fixedNumber(value("drive"), 1) + " dB";
    if (value("autogain") > 0.5f)
        text << "  /  auto gain";
    return text;
}

//==============================================================================
void EffectVisual::drawWidth(juce::Graphics& g, juce::Rectangle<float> plot)
{
    const float x = plot.getX(), y = plot.getY(), w = plot.getWidth(), h = plot.getHeight();
    const float bottom = y + h;

    const float wn = value("width") * 0.01f * 0.5f; // 200 % is a half disc
    const float dbl = value("doubler") * 0.01f;
    const float mono = value("mono");

    const float cx = x + w / 2.0f;
    const float base = bottom - 4.0f;
    const float radius = std::min(h - 10.0f, 0.45f * w);
    const float halfAngle = juce::jlimit(0.0f, 1.0f, wn) * 1.5707964f;

    juce::Path field;
    field.addPieSegment(cx - radius, base - radius, 2.0f * radius, 2.0f * radius, -halfAngle, halfAngle,
                        0.0f);
    g.setColour(visual::accent.withAlpha(0.25f));
    g.fillPath(field);
    g.setColour(visual::accent);
    g.strokePath(field, juce::PathStrokeType(1.5f));

    if (dbl > 0.0f)
    {
        // The doubled voices, 76.5 degrees either side of the centre.
        const float r = 0.8f * radius;
        const float dx = 0.9723699f * r, dy = 0.2334453f * r;
        g.setColour(secondVoice.withAlpha(juce::jlimit(0.0f, 1.0f, 0.35f + 0.6f * dbl)));
        g.fillEllipse(cx - dx - 6.0f, base - dy - 6.0f, 12.0f, 12.0f);
        g.fillEllipse(cx + dx - 6.0f, base - dy - 6.0f, 12.0f, 12.0f);
    }

    if (mono >= 20.0f)
    {
        g.setColour(titleColour);
        g.drawLine(cx, base, cx, base - 0.35f * radius, 3.0f);
    }

    caption(g, plot, widthCaption());
}

juce::String EffectVisual::widthCaption() const
{
    const float mono = value("mono");
    const float doubler = value("doubler");
    juce::String text = "width " + shortNumber(value("width")) + "%";
    if (mono >= 20.0f)
        text << "  /  mono below " << shortNumber(mono) << " Hz";
    if (doubler * 0.01f > 0.0f)
        text << "  /  doubler " << shortNumber(doubler) << "%";
    return text;
}
