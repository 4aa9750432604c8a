#include "ProgramOutlets.h"

#include "HostError.h"
#include "InstallLayout.h"
#include "OutputStreams.h"
#include "PluginLoader.h"
#include "http/HttpSiteOutlet.h"
#include "site/Site.h"

namespace {

// The web server: --http, else the site file's "http"; none without either.
std::unique_ptr<HttpSiteOutlet> makeHttpOutlet(Site& site, const HostOptions& options,
                                               OutputStreams& streams)
{
    const std::optional<ListenAddress> listen = options.http ? options.http : site.layout().http;
    if (!listen) {
        return nullptr;
    }
    // The history API decodes stored records with a device of the same plug-in.
    const LoadedPlugin plugin = LoadedPlugin::load(
        options.pluginPath.empty() ? findDefaultPlugin(InstallLayout::ofRunningProgram())
                                    : options.pluginPath);
    std::unique_ptr<HttpSiteOutlet> outlet;
    try {
        outlet = std::make_unique<HttpSiteOutlet>(site, *listen, plugin);
    } catch (const HttpServerError& error) {
        throw InputError(std::string(error.what()) +
                         "; choose another address with --http or the site file's \"http\"");
    }
    streams.notes() << "quorlax-host: status page on " << outlet->url() << std::endl;
    return outlet;
}

// Every outlet the run asks for, started and stopped together.
class ProgramOutlets : public SiteOutlets {
public:
    ProgramOutlets(Site& site, const HostOptions& options, OutputStreams& streams)
        : http_(makeHttpOutlet(site, options, streams))
    {
    }

    // The web server listens from the start: it only reads what the site shows.
    void start() override {}
    void stop() override
    {
        if (http_) {
            http_->stop();
        }
    }
    void printStatistics(std::ostream&, bool) override {}

private:
    std::unique_ptr<HttpSiteOutlet> http_;
};

}  // namespace

std::unique_ptr<SiteOutlets> makeProgramOutlets(Site& site, const HostOptions& options,
                                                OutputStreams& streams)
{
    return std::make_unique<ProgramOutlets>(site, options, streams);
}
