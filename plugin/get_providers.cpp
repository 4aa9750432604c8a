/*
 * Exported with C linkage and default visibility, get_providers returns a list holding one new
 * quorlaxProvider.
 */
#include "plugin/get_providers.h"

#include "plugin/quorlaxProvider.h"

#include <utility>


extern "C" __attribute__((visibility("default"))) ProviderList get_providers()
{
    ProviderList providers;
    std::shared_ptr<Provider> provider = std::make_shared<quorlaxProvider>();
    providers.push_back(std::move(provider));
    return providers;
}
