#pragma once
// Makes the device ready to poll: created by the plug-in, bound to the
// host's controller, configured in its working directory.

#include "site/HostOptions.h"
#include "site/PluginLoader.h"

#include <json/value.h>
#include <memory>
#include <string>

class SMDController;
struct InstallLayout;
class SPModbus;

// Which configuration file and working directory the device gets.
struct ConfigChoice {
    std::string configPath;  // empty: an empty configuration object
    std::string workDir;     // empty: stay where the host was started
};

// An installed program given nothing that names one unit (no --site,
// --config, --workdir, --rtu, --tcp, --slave or --write) runs the site of
// its prefix, as the service does; empty otherwise, and in the build tree.
std::string defaultSiteFile(const HostOptions& options, const InstallLayout& layout);

// With neither --config nor --workdir: the layout's unit configuration,
// read in its folder (the mode-1 example of the source tree for the build
// tree).
ConfigChoice chooseConfig(const HostOptions& options, const InstallLayout& layout);

// Creates the device, binds `controller` and gives it `dataId` (Init),
// changes to the working directory, then applies `config` (InitSetting).
// Throws InputError when the device refuses its configuration, naming the
// file and, for a signal-definition file, the line.
std::unique_ptr<SPModbus> setUpDevice(const LoadedPlugin& plugin,
                                      const std::shared_ptr<SMDController>& controller,
                                      unsigned int dataId, const Json::Value& config,
                                      const ConfigChoice& choice);
