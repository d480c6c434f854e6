#pragma once

/** The number that identifies a plug-in kind in a build; the preset catalogue and the shared views
    take it. The values are part of the saved identity of each deliverable and never change. */
enum class PluginKind : int
{
    equaliser = 1,
    compressor = 2,
    gate = 3,
    deEsser = 4,
    limiter = 5,
    meter = 6,
    reverb = 7,
    delay = 8,
    saturation = 9,
    width = 10
};
