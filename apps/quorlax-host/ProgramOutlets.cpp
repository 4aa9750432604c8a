#include "ProgramOutlets.h"

#include "host/WholeText.h"
#include "http/HttpSiteOutlet.h"
#include "mqtt/MqttOutletSetup.h"
#include "mqtt/MqttStatisticsReport.h"
#include "site/InstallLayout.h"
#include "site/OutputStreams.h"
#include "site/PluginLoader.h"
#include "site/Site.h"
#include "site/ReceiverDelivery.h"
#include "site/SqliteHandle.h"
#include "webhook/WebhookOutletSetup.h"
#include "wire/HostError.h"

namespace {

// The web server: --http, else the site file's "http"; none without either.
std::unique_ptr<HttpSiteOutlet> makeHttpOutlet(Site& site, const HostOptions& options,
                                               OutputStreams& streams, MqttSiteOutlet* mqtt,
                                               WebhookSiteOutlet* webhooks)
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
        std::function<std::optional<long>()> outboxDepth;
        if (mqtt != nullptr) {
            outboxDepth = [mqtt] { return std::optional<long>(mqtt->statistics().outboxDepth); };
        }
        ReceiverDeliveries deliveries;
        if (webhooks != nullptr) {
            deliveries = [webhooks] { return webhooks->statistics(); };
        }
        outlet = std::make_unique<HttpSiteOutlet>(site, *listen, plugin, outboxDepth,
                                                  HttpLimits{}, deliveries);
    } catch (const HttpServerError& error) {
        throw InputError(std::string(error.what()) +
                         "; choose another address with --http or the site file's \"http\"");
    }
    streams.notes() << "quorlax-host: status page on " << outlet->url() << std::endl;
    return outlet;
}

std::string addressText(const std::optional<ListenAddress>& address)
{
    return address ? address->bindText() : std::string();
}

// Every outlet the run asks for, started and stopped together.
class ProgramOutlets : public SiteOutlets {
public:
    ProgramOutlets(Site& site, const HostOptions& options, OutputStreams& streams)
        : site_(site), options_(options), streams_(streams)
    {
        makeMqtt();
        makeWebhooks();
        http_ = makeHttpOutlet(site_, options_, streams_, mqtt_.get(), webhooks_.get());
        httpAddress_ = addressText(site_.layout().http);
    }

    void start() override
    {
        if (mqtt_) mqtt_->start();
        if (webhooks_) webhooks_->start();
    }

    void stop() override
    {
        if (mqtt_) mqtt_->stop();
        if (webhooks_) webhooks_->stop();
        if (http_) http_->stop();
    }

    void reloaded() override
    {
        if (mqtt_) mqtt_->siteReloaded(writableRegisters(site_.layout()));
        if (site_.layout().mqtt != mqttMember_) {
            streams_.errors() << "quorlax-host: mqtt: the site file's \"mqtt\" member changed; "
                                 "it is taken at the next start\n"
                              << std::flush;
            mqttMember_ = site_.layout().mqtt;
        }
        if (site_.layout().webhooks.value != webhooksMember_) {
            streams_.errors() << "quorlax-host: webhook: the site file's \"webhooks\" member "
                                 "changed; it is taken at the next start\n"
                              << std::flush;
            webhooksMember_ = site_.layout().webhooks.value;
        }
        if (!options_.http && addressText(site_.layout().http) != httpAddress_) {
            streams_.errors() << "quorlax-host: http: the site file's \"http\" member changed; "
                                 "it is taken at the next start\n"
                              << std::flush;
            httpAddress_ = addressText(site_.layout().http);
        }
    }

    void printStatistics(std::ostream& out) override
    {
        if (mqtt_) out << mqttStatisticsLine(mqtt_->statistics());
        if (webhooks_) {
            for (const ReceiverDelivery& delivery : webhooks_->statistics()) {
                out << receiverDeliveryLine(delivery);
            }
        }
    }

    void addStatistics(Json::Value& object) override
    {
        if (mqtt_) object["mqtt"] = mqttStatisticsJson(mqtt_->statistics());
        if (webhooks_) {
            Json::Value& list = object["webhooks"] = Json::Value(Json::arrayValue);
            for (const ReceiverDelivery& delivery : webhooks_->statistics()) {
                list.append(receiverDeliveryJson(delivery));
            }
        }
    }

private:
    void makeMqtt()
    {
        // Lines come from the outlet's threads: each goes out whole.
        auto log = [&errors = streams_.errors()](const std::string& line) {
            writeWhole(errors, "quorlax-host: " + line + "\n");
        };
        mqttMember_ = site_.layout().mqtt;
        try {
            mqtt_ = makeMqttOutlet(site_, options_.mqttUrl, log);
        } catch (const MqttSettingsError& error) {
            throw InputError(error.what());
        } catch (const StoreError& error) {
            throw InputError(error.what());
        }
    }

    void makeWebhooks()
    {
        auto log = [&errors = streams_.errors()](const std::string& line) {
            writeWhole(errors, "quorlax-host: " + line + "\n");
        };
        webhooksMember_ = site_.layout().webhooks.value;
        try {
            webhooks_ = makeWebhookOutlet(site_, options_.webhookUrls, log);
        } catch (const StoreError& error) {
            throw InputError(error.what());
        }
    }

    Site& site_;
    const HostOptions& options_;
    OutputStreams& streams_;
    std::unique_ptr<MqttSiteOutlet> mqtt_;
    Json::Value mqttMember_;  // as the outlet was made from it
    std::unique_ptr<WebhookSiteOutlet> webhooks_;
    Json::Value webhooksMember_;
    // Listens from the start: it only reads what the site shows (and the
    // MQTT outbox's depth and the webhooks' states: declared after them,
    // so it ends first).
    std::unique_ptr<HttpSiteOutlet> http_;
    std::string httpAddress_;  // the site file's, as the server was started from it
};

}  // namespace

std::unique_ptr<SiteOutlets> makeProgramOutlets(Site& site, const HostOptions& options,
                                                OutputStreams& streams)
{
    return std::make_unique<ProgramOutlets>(site, options, streams);
}

void checkOutletOptions(const HostOptions& options)
{
    // A wrong URL is refused before anything is polled.
    webhookSettingsOfSite(SiteLayout{}, options.webhookUrls);
    if (options.mqttUrl.empty()) {
        return;
    }
    try {
        mqttSettingsOfSite(SiteLayout{}, options.mqttUrl);
    } catch (const MqttSettingsError& error) {
        throw InputError(error.what());
    }
}
