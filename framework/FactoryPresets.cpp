#include "framework/FactoryPresets.h"

#include <array>
#include <cmath>
#include <cstring>
#include <functional>

namespace quenlow::presets
{
namespace
{
const std::vector<Preset>& eq()
{
    static const std::vector<Preset> list{
        { "neutral", "Neutral", "All EQ bands flat; cuts off.", {} },
        { "vocal-cleanup",
          "Vocal - Gentle Cleanup",
          "A light low cut and subtle low-mid reduction; adjust to the voice.",
          { { "hp", 65.0f }, { "b1f", 300.0f }, { "b1g", -1.5f }, { "b1q", 0.8f } } },
        { "vocal-air",
          "Vocal - Soft Air",
          "A small high-shelf lift; watch sibilance and adjust to taste.",
          { { "hp", 55.0f }, { "hsf", 10000.0f }, { "hsg", 1.0f } } },
        { "vocal-warmth",
          "Vocal - Warmth",
          "A very small low-shelf lift and low-mid cut.",
          { { "lsf", 150.0f }, { "lsg", 1.0f }, { "b1f", 400.0f }, { "b1g", -1.0f }, { "b1q", 0.8f } } },
        { "vocal-dynamic-harshness",
          "Vocal - Gentle Harshness",
          "A gentle dynamic upper-mid cut. Adjust threshold to the recording.",
          { { "b3f", 4500.0f },
            { "b3q", 1.2f },
            { "d3on", 1.0f },
            { "d3th", -24.0f },
            { "d3ratio", 2.0f },
            { "d3range", 3.0f },
            { "d3attack", 5.0f },
            { "d3release", 100.0f } } },
    };
    return list;
}

const std::vector<Preset>& compressor()
{
    static const std::vector<Preset> list{
        { "neutral", "Neutral", "Unity ratio with no makeup gain.", {} },
        { "vocal-leveling",
          "Vocal - Gentle Leveling",
          "A mild ratio and soft knee; adjust threshold for the recording level.",
          { { "threshold", -18.0f },
            { "ratio", 2.0f },
            { "attack", 15.0f },
            { "release", 120.0f },
            { "knee", 6.0f },
            { "hpf", 80.0f } } },
        { "vocal-smooth",
          "Vocal - Smooth",
          "Slow, gentle leveling; listen for natural phrasing and adjust threshold.",
          { { "threshold", -20.0f },
            { "ratio", 1.6f },
            { "attack", 25.0f },
            { "release", 200.0f },
            { "knee", 9.0f },
            { "hpf", 90.0f } } },
        { "vocal-parallel",
          "Vocal - Light Parallel",
          "A soft blend with the dry signal; level-match before comparing.",
          { { "threshold", -20.0f },
            { "ratio", 2.5f },
            { "attack", 18.0f },
            { "release", 160.0f },
            { "knee", 6.0f },
            { "mix", 45.0f },
            { "hpf", 80.0f } } },
    };
    return list;
}

const std::vector<Preset>& gate()
{
    static const std::vector<Preset> list{
        { "neutral", "Neutral", "Zero attenuation range; no gating.", {} },
        { "vocal-breath",
          "Vocal - Breath Friendly",
          "Gentle downward expansion with long hold and release; set threshold by ear.",
          { { "threshold", -50.0f },
            { "range", 6.0f },
            { "ratio", 1.5f },
            { "attack", 4.0f },
            { "hold", 120.0f },
            { "release", 240.0f },
            { "hysteresis", 3.0f } } },
        { "vocal-room",
          "Vocal - Subtle Room Noise",
          "Very small reduction between phrases; retain breaths and endings.",
          { { "threshold", -55.0f },
            { "range", 4.0f },
            { "ratio", 1.4f },
            { "attack", 5.0f },
            { "hold", 150.0f },
            { "release", 300.0f },
            { "hysteresis", 3.0f } } },
    };
    return list;
}

const std::vector<Preset>& deesser()
{
    static const std::vector<Preset> list{
        { "neutral", "Neutral", "Zero maximum reduction; no de-essing.", {} },
        { "vocal-gentle",
          "Vocal - Gentle Sibilance",
          "A small maximum reduction; choose frequency and threshold for this singer.",
          { { "freq", 6500.0f },
            { "q", 1.2f },
            { "threshold", -24.0f },
            { "ratio", 2.0f },
            { "range", 2.5f },
            { "attack", 2.0f },
            { "release", 90.0f } } },
        { "vocal-soft",
          "Vocal - Soft High Sibilance",
          "A narrow, restrained high-frequency correction.",
          { { "freq", 8000.0f },
            { "q", 1.5f },
            { "threshold", -24.0f },
            { "ratio", 2.0f },
            { "range", 2.0f },
            { "attack", 3.0f },
            { "release", 100.0f } } },
        { "vocal-relative",
          "Vocal - Follows the Voice",
          "Relative detection: cuts only when esses stand out from the voice, at any level.",
          { { "detect", 1.0f },
            { "freq", 6500.0f },
            { "q", 1.2f },
            { "threshold", -15.0f },
            { "ratio", 4.0f },
            { "range", 6.0f },
            { "attack", 2.0f },
            { "release", 80.0f } } },
        { "vocal-relative-shelf",
          "Vocal - Relative High Shelf",
          "Relative detection with a high-shelf cut for broad, bright sibilance.",
          { { "detect", 1.0f },
            { "shape", 1.0f },
            { "freq", 5500.0f },
            { "threshold", -12.0f },
            { "ratio", 3.0f },
            { "range", 5.0f },
            { "attack", 2.0f },
            { "release", 90.0f } } },
    };
    return list;
}

const std::vector<Preset>& limiter()
{
    static const std::vector<Preset> list{
        { "neutral", "Neutral", "No input boost, sample-peak ceiling at 0 dBFS.", {} },
        { "safety-one",
          "Sample-Peak Safety -1 dB",
          "No input boost; ceiling controls sample peaks, not true peaks.",
          { { "input", 0.0f }, { "ceiling", -1.0f }, { "release", 150.0f } } },
        { "safety-two",
          "Sample-Peak Safety -2 dB",
          "Extra sample-peak headroom; not a true-peak guarantee.",
          { { "input", 0.0f }, { "ceiling", -2.0f }, { "release", 180.0f } } },
        { "true-peak-one",
          "True-Peak Safety -1 dBTP",
          "No input boost; holds intersample peaks near -1 dBTP for streaming.",
          { { "input", 0.0f }, { "ceiling", -1.0f }, { "release", 150.0f }, { "truepeak", 1.0f } } },
    };
    return list;
}

const std::vector<Preset>& reverb()
{
    static const std::vector<Preset> list{
        { "neutral", "Default", "Plate at a 25% blend.", {} },
        { "vocal-plate",
          "Vocal - Bright Plate",
          "A bright plate behind the voice; raise pre-delay to keep words clear.",
          { { "type", 1.0f },
            { "predelay", 25.0f },
            { "decay", 1.8f },
            { "damping", 9000.0f },
            { "lowcut", 200.0f },
            { "highcut", 12000.0f },
            { "mix", 20.0f } } },
        { "vocal-room",
          "Vocal - Short Room",
          "A small room for presence without obvious reverb.",
          { { "type", 0.0f },
            { "predelay", 10.0f },
            { "decay", 0.7f },
            { "damping", 6000.0f },
            { "lowcut", 200.0f },
            { "mix", 15.0f } } },
        { "ballad-hall",
          "Ballad Hall",
          "A long, darker hall for slow songs.",
          { { "type", 2.0f },
            { "predelay", 40.0f },
            { "decay", 2.8f },
            { "damping", 6000.0f },
            { "lowcut", 250.0f },
            { "highcut", 10000.0f },
            { "mix", 18.0f } } },
        { "reggae-spring",
          "Reggae Spring",
          "A short, band-limited spring.",
          { { "type", 3.0f },
            { "predelay", 15.0f },
            { "decay", 1.6f },
            { "damping", 6000.0f },
            { "lowcut", 300.0f },
            { "mix", 22.0f } } },
        { "send-plate",
          "Send - Plate (100% wet)",
          "For a send or lane: fully wet; set the amount with the lane level.",
          { { "type", 1.0f },
            { "predelay", 25.0f },
            { "decay", 1.8f },
            { "damping", 8000.0f },
            { "lowcut", 200.0f },
            { "mix", 100.0f } } },
    };
    return list;
}

const std::vector<Preset>& delay()
{
    static const std::vector<Preset> list{
        { "neutral", "Default", "375 ms echo at a 25% blend.", {} },
        { "vocal-slap",
          "Vocal - Slapback",
          "One short, dark repeat for thickness.",
          { { "time", 110.0f },
            { "feedback", 10.0f },
            { "lowcut", 200.0f },
            { "highcut", 6000.0f },
            { "mix", 15.0f } } },
        { "vocal-quarter",
          "Vocal - Quarter Echo",
          "Quarter-note echo at the host tempo (500 ms without one).",
          { { "time", 500.0f },
            { "note", 2.0f },
            { "feedback", 25.0f },
            { "lowcut", 300.0f },
            { "highcut", 5000.0f },
            { "mix", 15.0f } } },
        { "dub-echo",
          "Dub Echo",
          "Dotted-eighth echo with darkening, driven repeats and tape wobble.",
          { { "time", 550.0f },
            { "note", 3.0f },
            { "feedback", 48.0f },
            { "lowcut", 550.0f },
            { "highcut", 2600.0f },
            { "drive", 40.0f },
            { "wobble", 30.0f },
            { "mix", 20.0f } } },
        { "ping-pong",
          "Ping-Pong Eighths",
          "Eighth-note repeats that alternate left and right.",
          { { "time", 250.0f },
            { "note", 4.0f },
            { "mode", 1.0f },
            { "feedback", 30.0f },
            { "lowcut", 250.0f },
            { "highcut", 7000.0f },
            { "mix", 15.0f } } },
    };
    return list;
}

const std::vector<Preset>& saturation()
{
    static const std::vector<Preset> list{
        { "neutral", "Neutral", "No drive.", {} },
        { "vocal-warm-tube",
          "Vocal - Warm Tube",
          "Gentle tube drive; auto gain keeps the level.",
          { { "mode", 0.0f }, { "drive", 6.0f }, { "mix", 100.0f } } },
        { "tape-glue",
          "Tape Glue",
          "Soft tape saturation with a slightly darker top.",
          { { "mode", 1.0f }, { "drive", 8.0f }, { "tone", -1.0f }, { "mix", 100.0f } } },
        { "parallel-grit",
          "Parallel Grit",
          "Hard clip blended in underneath the dry signal.",
          { { "mode", 2.0f }, { "drive", 15.0f }, { "mix", 30.0f } } },
    };
    return list;
}

const std::vector<Preset>& width()
{
    static const std::vector<Preset> list{
        { "neutral", "Neutral", "Unchanged stereo image.", {} },
        { "vocal-doubler",
          "Vocal - Subtle Double",
          "Two quiet detuned voices left and right.",
          { { "doubler", 35.0f }, { "dbltime", 14.0f }, { "detune", 7.0f } } },
        { "wide-harmonies",
          "Wide Harmonies",
          "Wider backing vocals with the low end kept centred.",
          { { "width", 140.0f }, { "doubler", 25.0f }, { "mono", 120.0f } } },
        { "mono-low-end",
          "Master - Mono Low End",
          "Centres everything below 120 Hz.",
          { { "mono", 120.0f } } },
    };
    return list;
}

const std::vector<Preset>& none()
{
    static const std::vector<Preset> list;
    return list;
}

constexpr float changeThreshold = 1.0e-7f;
} // namespace

const std::vector<Preset>& catalog(int kind)
{
    // Every call builds whatever is not built yet, so the first call builds all ten lists.
    using List = std::reference_wrapper<const std::vector<Preset>>;
    static const std::array<List, 10> table = []
    {
        const List e = eq(), c = compressor(), g = gate(), d = deesser(), l = limiter(), r = reverb(),
                   dl = delay(), s = saturation(), w = width(), n = none();
        return std::array<List, 10>{ e, c, g, d, l, n, r, dl, s, w };
    }();
    return kind >= 1 && kind <= 10 ? table[(std::size_t)(kind - 1)].get() : none();
}

bool apply(juce::AudioProcessorValueTreeState& state, const Preset& preset)
{
    for (std::size_t i = 0; i < preset.settings.size(); ++i)
    {
        const auto& setting = preset.settings[i];
        auto* parameter = state.getParameter(setting.parameterId);
        if (parameter == nullptr || ! std::isfinite(setting.value))
            return false;

        const auto& range = parameter->getNormalisableRange();
        if (setting.value < range.start || setting.value > range.end)
            return false;

        for (std::size_t j = 0; j < i; ++j)
            if (std::strcmp(preset.settings[j].parameterId, setting.parameterId) == 0)
                return false;
    }

    for (auto* p : state.processor.getParameters())
    {
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(p);
        if (parameter == nullptr || state.getParameter(parameter->getParameterID()) != parameter)
            continue;

        float target = parameter->getDefaultValue();
        for (const auto& setting : preset.settings)
            if (parameter->getParameterID() == setting.parameterId)
            {
                target = parameter->convertTo0to1(setting.value);
                break;
            }

        target = juce::jlimit(0.0f, 1.0f, target);
        if (std::abs(parameter->getValue() - target) > changeThreshold)
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost(target);
            parameter->endChangeGesture();
        }
    }
    return true;
}
} // namespace quenlow::presets
