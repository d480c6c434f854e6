#pragma once

#include "plugins/PluginKinds.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

using AllKinds = ::testing::Types<EqualiserPlugin, CompressorPlugin, GatePlugin, DeEsserPlugin, LimiterPlugin,
                                  MeterPlugin, ReverbPlugin, DelayPlugin, SaturationPlugin, WidthPlugin>;

/** Names the typed tests after the kind, e.g. "QuenlowEQ" instead of "0". */
struct KindNames
{
    template <typename Kind>
    static std::string GetName(int)
    {
        std::string name = Kind::name;
        name.erase(
            std::remove_if(name.begin(), name.end(), [](char c) { return ! std::isalnum((unsigned char)c); }),
            name.end());
        return name;
    }
};

/** Kinds whose active processing leaves the audio bit-identical. */
template <typename Kind>
constexpr bool passesAudioUnchanged()
{
    return std::is_same_v<Kind, MeterPlugin>;
}

template <typename Kind>
std::unique_ptr<VocalProcessor<Kind>> makeProcessor()
{
    return std::make_unique<VocalProcessor<Kind>>();
}
