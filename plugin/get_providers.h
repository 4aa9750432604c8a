#pragma once
// The plug-in's entry point, resolved by the host with dlsym.

#include "host/Provider.h"

#include <memory>
#include <vector>

using ProviderList = std::vector<std::shared_ptr<Provider>>;
using GetProvidersFunction = ProviderList (*)();

extern "C" ProviderList get_providers();
