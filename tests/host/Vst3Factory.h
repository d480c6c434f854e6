#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/*  The raw view of a VST3 module, below JUCE's hosting: the factory as the module reports it through
    the SDK interfaces, and the symbols its binary exports. A host's scanner reads exactly this, so it
    is read here directly rather than through JUCE's PluginDescription, which drops most of it.
*/
namespace Steinberg
{
class IPluginFactory;
}

namespace quenlow::host
{
/** A module entered as a host enters it: loaded with dlopen, its entry points found and ModuleEntry
    called. The library stays loaded; call `exit` (ModuleExit) when done with the factory. */
struct EnteredModule
{
    void* handle = nullptr;
    bool (*exit)() = nullptr;
    Steinberg::IPluginFactory* (*getFactory)() = nullptr;
};

/** Loads `binary` and calls its ModuleEntry; false with `error` set when any step fails. */
bool enterModule(const std::string& binary, EnteredModule& module, std::string& error);

struct FactoryClass
{
    std::string name, category, subCategories, vendor, version, sdkVersion;
    std::uint32_t classFlags = 0;
    std::int32_t cardinality = 0;
    std::array<std::uint8_t, 16> classId{};
    bool hasExtendedInfo = false; ///< IPluginFactory2 answered for this class
};

struct FactoryInfo
{
    std::string error; ///< empty when the factory was read
    std::string vendor, url, email;
    std::int32_t flags = 0;
    std::vector<FactoryClass> classes;
};

/** The binary inside a bundle (<bundle>/Contents/x86_64-linux/<name>.so); a .so path is returned as is. */
juce::File moduleBinaryOf(const juce::File& bundle);

/** Loads the binary, calls ModuleEntry and GetPluginFactory, reads every class, releases the factory and
    calls ModuleExit. The library stays loaded (a host unloads plug-ins only at exit). */
FactoryInfo readFactory(const juce::File& binary);

/** The 16 bytes as 32 hex digits. */
std::string hexOf(const std::array<std::uint8_t, 16>& bytes);

struct DynamicSymbols
{
    std::string error; ///< empty when the table was read
    std::vector<std::string> defined;
};

/** The names that the binary's ELF dynamic symbol table defines (undefined imports left out). */
DynamicSymbols readDefinedDynamicSymbols(const juce::File& binary);
} // namespace quenlow::host
