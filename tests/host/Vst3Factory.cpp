#include "Vst3Factory.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>
#include <elf.h>

#include <cstring>

namespace quenlow::host
{
namespace
{
template <std::size_t size>
std::string textOf(const char (&field)[size])
{
    return std::string(field, strnlen(field, size));
}

template <typename Interface>
struct Released
{
    void operator()(Interface* object) const
    {
        if (object != nullptr)
            object->release();
    }
};

template <typename Interface>
using ComPointer = std::unique_ptr<Interface, Released<Interface>>;
} // namespace

juce::File moduleBinaryOf(const juce::File& bundle)
{
    if (! bundle.isDirectory())
        return bundle;

    const auto name = bundle.getFileNameWithoutExtension();
    return bundle.getChildFile("Contents").getChildFile("x86_64-linux").getChildFile(name + ".so");
}

bool enterModule(const std::string& binary, EnteredModule& module, std::string& error)
{
    module.handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module.handle == nullptr)
    {
        error = std::string("dlopen failed: ") + dlerror();
        return false;
    }

    using EntryFunction = bool (*)(void*);
    auto entry = reinterpret_cast<EntryFunction>(dlsym(module.handle, "ModuleEntry"));
    module.exit = reinterpret_cast<bool (*)()>(dlsym(module.handle, "ModuleExit"));
    module.getFactory =
        reinterpret_cast<Steinberg::IPluginFactory* (*)()>(dlsym(module.handle, "GetPluginFactory"));

    if (entry == nullptr || module.exit == nullptr || module.getFactory == nullptr)
    {
        module.exit = nullptr;
        error = "ModuleEntry, ModuleExit or GetPluginFactory is missing";
        return false;
    }

    if (! entry(module.handle))
    {
        module.exit = nullptr;
        error = "ModuleEntry returned false";
        return false;
    }
    return true;
}

FactoryInfo readFactory(const juce::File& binary)
{
    FactoryInfo info;
    EnteredModule module;
    if (! enterModule(binary.getFullPathName().toStdString(), module, info.error))
        return info;

    {
        ComPointer<Steinberg::IPluginFactory> factory(module.getFactory());
        if (factory == nullptr)
        {
            info.error = "GetPluginFactory returned no factory";
        }
        else
        {
            Steinberg::PFactoryInfo factoryInfo;
            if (factory->getFactoryInfo(&factoryInfo) != Steinberg::kResultOk)
                info.error = "getFactoryInfo failed";

            info.vendor = textOf(factoryInfo.vendor);
            info.url = textOf(factoryInfo.url);
            info.email = textOf(factoryInfo.email);
            info.flags = factoryInfo.flags;

            Steinberg::IPluginFactory2* rawFactory2 = nullptr;
            factory->queryInterface(Steinberg::IPluginFactory2::iid, reinterpret_cast<void**>(&rawFactory2));
            ComPointer<Steinberg::IPluginFactory2> factory2(rawFactory2);

            const auto count = factory->countClasses();
            for (Steinberg::int32 i = 0; i < count; ++i)
            {
                FactoryClass entryInfo;
                Steinberg::PClassInfo basic;
                if (factory->getClassInfo(i, &basic) == Steinberg::kResultOk)
                {
                    entryInfo.name = textOf(basic.name);
                    entryInfo.category = textOf(basic.category);
                    entryInfo.cardinality = basic.cardinality;
                    std::memcpy(entryInfo.classId.data(), basic.cid, 16);
                }

                Steinberg::PClassInfo2 extended;
                if (factory2 != nullptr && factory2->getClassInfo2(i, &extended) == Steinberg::kResultOk)
                {
                    entryInfo.hasExtendedInfo = true;
                    entryInfo.subCategories = textOf(extended.subCategories);
                    entryInfo.vendor = textOf(extended.vendor);
                    entryInfo.version = textOf(extended.version);
                    entryInfo.sdkVersion = textOf(extended.sdkVersion);
                    entryInfo.classFlags = extended.classFlags;
                }
                info.classes.push_back(entryInfo);
            }
        }
    }

    module.exit();
    return info;
}

std::string hexOf(const std::array<std::uint8_t, 16>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

DynamicSymbols readDefinedDynamicSymbols(const juce::File& binary)
{
    DynamicSymbols result;
    juce::MemoryBlock file;
    if (! binary.loadFileAsData(file))
    {
        result.error = "cannot read " + binary.getFullPathName().toStdString();
        return result;
    }

    const auto* data = static_cast<const std::uint8_t*>(file.getData());
    const auto size = file.getSize();

    const auto fits = [size](std::uint64_t offset, std::uint64_t length)
    { return offset <= size && length <= size - offset; };

    Elf64_Ehdr header;
    if (! fits(0, sizeof(header)))
    {
        result.error = "file too short for an ELF header";
        return result;
    }
    std::memcpy(&header, data, sizeof(header));

    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr))
    {
        result.error = "not a 64-bit little-endian ELF file";
        return result;
    }

    if (! fits(header.e_shoff, (std::uint64_t)header.e_shnum * sizeof(Elf64_Shdr)))
    {
        result.error = "section headers outside the file";
        return result;
    }

    const auto section = [&](std::size_t index)
    {
        Elf64_Shdr s;
        std::memcpy(&s, data + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof(s));
        return s;
    };

    bool found = false;
    for (std::size_t i = 0; i < header.e_shnum; ++i)
    {
        const auto symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM)
            continue;

        found = true;
        if (symbols.sh_link >= header.e_shnum || symbols.sh_entsize != sizeof(Elf64_Sym) ||
            ! fits(symbols.sh_offset, symbols.sh_size))
        {
            result.error = "malformed dynamic symbol table";
            return result;
        }

        const auto strings = section(symbols.sh_link);
        if (! fits(strings.sh_offset, strings.sh_size))
        {
            result.error = "malformed dynamic string table";
            return result;
        }

        for (std::uint64_t s = 0; s < symbols.sh_size / sizeof(Elf64_Sym); ++s)
        {
            Elf64_Sym symbol;
            std::memcpy(&symbol, data + symbols.sh_offset + s * sizeof(Elf64_Sym), sizeof(symbol));
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 || symbol.st_name >= strings.sh_size)
                continue;

            const auto* name = reinterpret_cast<const char*>(data + strings.sh_offset + symbol.st_name);
            result.defined.emplace_back(name, strnlen(name, strings.sh_size - symbol.st_name));
        }
    }

    if (! found)
        result.error = "no dynamic symbol table";
    return result;
}
} // namespace quenlow::host
