/*
 * Picks the site file, configuration file and working directory from the options and install
 * layout, then creates the device through the plug-in and configures it. setUpDevice keeps a fixed
 * order: Init with the controller and data ID, then the change of working directory, then
 * InitSetting, so files the configuration names by relative path are looked up in the working
 * directory. Failures of InitSetting become InputError, with file names given from the directory
 * the host was started in.
 */
#include "site/DeviceSetup.h"

#include "host/SPModbus.h"
#include "site/InstallLayout.h"
#include "wire/HostError.h"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/detail/file_parser_error.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>

namespace {

// A file the device named relative to its working directory, as the user
// can find it from where the host was started.
std::string fromStartDirectory(const std::string& workDir, const std::string& file)
{
    // An empty workDir means the host never left its start directory, and an absolute name is the
    // same from anywhere, so both keep the name unchanged.
    if (workDir.empty() || std::filesystem::path(file).is_absolute()) {
        return file;
    }
    // Example: workDir "site/a" and file "ini/../x.ini" give "site/a/x.ini".
    return (std::filesystem::path(workDir) / file).lexically_normal().string();
}

void changeDirectory(const std::string& workDir)
{
    std::error_code error;
    // The error_code overload, so a failure becomes an InputError naming the folder instead of a
    // filesystem_error.
    std::filesystem::current_path(workDir, error);
    if (error) {
        throw InputError("cannot change to the working directory " + workDir + ": " +
                         error.message());
    }
}

}  // namespace

std::string defaultSiteFile(const HostOptions& options, const InstallLayout& layout)
{
    // Any one of these names a single unit, which turns the installed site default off.
    const bool oneUnitNamed = options.rtu || options.tcp || options.slave ||
                              !options.configPath.empty() || !options.workDir.empty() ||
                              !options.writes.empty();
    return options.sitePath.empty() && !oneUnitNamed ? layout.siteFile : std::string();
}

ConfigChoice chooseConfig(const HostOptions& options, const InstallLayout& layout)
{
    if (options.configPath.empty() && options.workDir.empty()) {
        // Neither given: the layout's own unit configuration, run in the layout's unit folder.
        return ConfigChoice{layout.unitConfigFile, layout.unitWorkDir};
    }
    // A site folder alone: its config.json, when there is one.
    if (options.configPath.empty()) {
        const std::filesystem::path inFolder = std::filesystem::path(options.workDir) / "config.json";
        std::error_code error;
        // With the error_code form, a missing or unreadable folder counts as having no
        // config.json, and the choice falls through with an empty configPath.
        if (std::filesystem::is_regular_file(inFolder, error)) {
            return ConfigChoice{inFolder.string(), options.workDir};
        }
    }
    return ConfigChoice{options.configPath, options.workDir};
}

std::unique_ptr<SPModbus> setUpDevice(const LoadedPlugin& plugin,
                                      const std::shared_ptr<SMDController>& controller,
                                      unsigned int dataId, const Json::Value& config,
                                      const ConfigChoice& choice)
{
    std::unique_ptr<SMDSPDevice> created = plugin.createDevice();
    auto* modbusDevice = dynamic_cast<SPModbus*>(created.get());
    // On failure `created` still owns the device and destroys it while the exception unwinds.
    if (modbusDevice == nullptr) {
        throw InputError("the plug-in " + plugin.path() + " made a device that is not a " +
                         "Modbus device");
    }
    std::unique_ptr<SPModbus> device(modbusDevice);
    // Released only after `device` holds the pointer, so exactly one unique_ptr deletes it.
    created.release();

    // Init runs before the directory change; InitSetting runs after it.
    device->Init(controller, dataId, config);
    if (!choice.workDir.empty()) {
        changeDirectory(choice.workDir);
    }
    const std::string configName = choice.configPath.empty() ? "the empty configuration"
                                                             : choice.configPath;
    try {
        device->InitSetting(config);
    } catch (const boost::property_tree::file_parser_error& error) {
        // The parser names the file as the device opened it, relative to the working directory; it
        // is rebuilt from the start directory so the user can find it.
        const std::string file = fromStartDirectory(choice.workDir, error.filename());
        // A line of 0 means the parser gave no line, so that part is left out.
        throw InputError("signal-definition file " + file +
                         (error.line() > 0 ? " line " + std::to_string(error.line()) : "") +
                         ": " + error.message());
    } catch (const boost::property_tree::ptree_bad_path& error) {
        // A missing property-tree path is reported as a missing section of a file under ini/ in
        // the working directory.
        throw InputError("the signal-definition file under " +
                         fromStartDirectory(choice.workDir, "ini/") + " lacks the section [" +
                         error.path<boost::property_tree::ptree::path_type>().dump() +
                         "] (or it has no entries)");
    } catch (const std::exception& error) {
        // Caught after the two parser cases, which derive from std::exception, so they reach their
        // own handlers first.
        throw InputError("the device refused " + configName + ": " + error.what());
    }
    return device;
}
