#pragma once

#include "dynamics/CompressorPlugin.h"
#include "dynamics/DeEsserPlugin.h"
#include "dynamics/GatePlugin.h"
#include "dynamics/LimiterPlugin.h"
#include "effects/DelayPlugin.h"
#include "effects/ReverbPlugin.h"
#include "effects/SaturationPlugin.h"
#include "effects/WidthPlugin.h"
#include "eq/EqualiserPlugin.h"
#include "meter/MeterPlugin.h"

/** The processor configuration of each plug-in kind number. */
template <int kindNumber>
struct PluginOfKind;

// clang-format off
template <> struct PluginOfKind<1>  { using type = EqualiserPlugin; };
template <> struct PluginOfKind<2>  { using type = CompressorPlugin; };
template <> struct PluginOfKind<3>  { using type = GatePlugin; };
template <> struct PluginOfKind<4>  { using type = DeEsserPlugin; };
template <> struct PluginOfKind<5>  { using type = LimiterPlugin; };
template <> struct PluginOfKind<6>  { using type = MeterPlugin; };
template <> struct PluginOfKind<7>  { using type = ReverbPlugin; };
template <> struct PluginOfKind<8>  { using type = DelayPlugin; };
template <> struct PluginOfKind<9>  { using type = SaturationPlugin; };
template <> struct PluginOfKind<10> { using type = WidthPlugin; };
// clang-format on
