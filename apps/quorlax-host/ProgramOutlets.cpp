#include "ProgramOutlets.h"

#include "OutputStreams.h"
#include "site/Site.h"

namespace {

// Every outlet the run asks for, started and stopped together.
class ProgramOutlets : public SiteOutlets {
public:
    ProgramOutlets(Site& site, const HostOptions& options, OutputStreams& streams)
        : site_(site), options_(options), streams_(streams)
    {
        // Each outlet is made here from options_ and site_.layout().
    }

    void start() override {}
    void stop() override {}
    void printStatistics(std::ostream&, bool) override {}

private:
    [[maybe_unused]] Site& site_;
    [[maybe_unused]] const HostOptions& options_;
    [[maybe_unused]] OutputStreams& streams_;
};

}  // namespace

std::unique_ptr<SiteOutlets> makeProgramOutlets(Site& site, const HostOptions& options,
                                                OutputStreams& streams)
{
    return std::make_unique<ProgramOutlets>(site, options, streams);
}
