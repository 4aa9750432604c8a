/*
 * Builds the run's MQTT, SNMP, webhook and HTTP outlets from the site file and the command-line
 * options. Their settings and store errors become InputError, so a bad outlet stops the program
 * before it starts. ProgramOutlets makes the HTTP outlet last, because its status page reads the
 * MQTT backlog and the receivers' deliveries through pointers to the other outlets. Start and stop
 * go to every outlet that exists. A reload passes the new writable registers to MQTT, warns once
 * for each member that changed, and reads the TLS certificate and the users again.
 * checkOutletOptions checks the options alone against an empty layout.
 */
#include "ProgramOutlets.h"

#include "host/WholeText.h"
#include "http/HttpSiteOutlet.h"
#include "mqtt/MqttOutletSetup.h"
#include "mqtt/MqttStatisticsReport.h"
#include "site/InstallLayout.h"
#include "site/OutputStreams.h"
#include "site/PluginLoader.h"
#include "site/RecordDecoder.h"
#include "site/Site.h"
#include "site/ReceiverDelivery.h"
#include "site/SqliteHandle.h"
#include "webhook/WebhookOutletSetup.h"
#include "wire/HostError.h"
#ifdef QUORLAX_WITH_SNMP
#include "snmp/SnmpOutletSetup.h"
#endif

namespace {

// The web server: the site file's "http", its address replaced by --http;
// none without either.
std::optional<HttpSettings> httpSettings(const SiteLayout& layout, const HostOptions& options)
{
    // With no "http" member, --http alone gives default settings with its address.
    std::optional<HttpSettings> settings = layout.http;
    if (options.http) {
        if (!settings) settings.emplace();
        settings->listen = *options.http;
    }
    return settings;
}

std::unique_ptr<HttpSiteOutlet> makeHttpOutlet(Site& site, const HostOptions& options,
                                               OutputStreams& streams, MqttSiteOutlet* mqtt,
                                               ReceiverDeliveries deliveries)
{
    const std::optional<HttpSettings> settings = httpSettings(site.layout(), options);
    if (!settings) {
        return nullptr;
    }
    // The settings are refused before the plug-in is loaded.
    const std::string refusal = settings->openingRefusal();
    if (!refusal.empty()) {
        throw InputError("--http: " + refusal);
    }
    // The history API decodes stored records with a device of the same plug-in.
    const LoadedPlugin plugin = LoadedPlugin::load(
        options.pluginPath.empty() ? findDefaultPlugin(InstallLayout::ofRunningProgram())
                                    : options.pluginPath);
    std::unique_ptr<HttpSiteOutlet> outlet;
    try {
        MqttBacklogSource backlog;
        // Without MQTT the backlog source stays empty.
        if (mqtt != nullptr) {
            // The raw pointer stays valid because http_ is destroyed before mqtt_.
            backlog = [mqtt] {
                const MqttStatistics statistics = mqtt->statistics();
                return std::optional<MqttBacklog>(MqttBacklog{
                    statistics.connected, statistics.outboxDepth, statistics.readingsWaiting,
                    readingsOldestSeconds(statistics), statistics.readingsDropped});
            };
        }
        outlet = std::make_unique<HttpSiteOutlet>(site, *settings, plugin, backlog,
                                                  HttpLimits{}, deliveries);
    } catch (const HttpCertificateError& error) {
        // Each server error becomes an InputError; only a server error gets the hint about
        // choosing another address.
        throw InputError(error.what());
    } catch (const UsersFileError& error) {
        throw InputError(std::string("http: ") + error.what());
    } catch (const HttpServerError& error) {
        throw InputError(std::string(error.what()) +
                         "; choose another address with --http or the site file's \"http\"");
    }
    streams.notes() << "quorlax-host: status page on " << outlet->url() << std::endl;
    return outlet;
}

#ifdef QUORLAX_WITH_SNMP
SnmpOptions snmpOptionsOf(const HostOptions& options)
{
    SnmpOptions snmp;
    // Copies the five SNMP options one by one.
    snmp.listen = options.snmpListen;
    snmp.agentx = options.snmpAgentx;
    snmp.traps = options.snmpTraps;
    snmp.informs = options.snmpInforms;
    snmp.community = options.snmpCommunity;
    return snmp;
}
#endif

bool asksForSnmp(const Site& site, const HostOptions& options)
{
    // The community alone does not ask for SNMP; one of the other options or the site member must
    // be set.
    return site.layout().snmp.present() || !options.snmpListen.empty() ||
           !options.snmpAgentx.empty() || !options.snmpTraps.empty() ||
           !options.snmpInforms.empty();
}

// The plug-in outlives the device that decodes with it.
struct StoredRecordDocuments {
    // decoder is initialised from the plugin member, which is declared first and so already holds
    // the moved-in plug-in.
    explicit StoredRecordDocuments(LoadedPlugin loaded) : plugin(std::move(loaded)), decoder(plugin)
    {
    }
    LoadedPlugin plugin;
    RecordDecoder decoder;
};

// Every outlet the run asks for, started and stopped together.
class ProgramOutlets : public SiteOutlets {
public:
    ProgramOutlets(Site& site, const HostOptions& options, OutputStreams& streams)
        : site_(site), options_(options), streams_(streams)
    {
        // The order matters: HTTP comes last, because it takes mqtt_ and the deliveries of the
        // other outlets. If a later outlet throws, the outlets already made are destroyed.
        makeMqtt();
        makeSnmp();
        makeWebhooks();
        http_ = makeHttpOutlet(site_, options_, streams_, mqtt_.get(), deliveries());
        httpSettings_ = httpSettings(site_.layout(), options_);
    }

    void start() override
    {
        // The HTTP outlet is not started here; it listens from the moment it is made.
        if (mqtt_) mqtt_->start();
        if (webhooks_) webhooks_->start();
#ifdef QUORLAX_WITH_SNMP
        if (snmp_) snmp_->start();
#endif
    }

    void stop() override
    {
        if (mqtt_) mqtt_->stop();
        if (webhooks_) webhooks_->stop();
#ifdef QUORLAX_WITH_SNMP
        if (snmp_) snmp_->stop();
#endif
        // Stopped last, so the status page can be read while the others stop.
        if (http_) http_->stop();
    }

    void reloaded() override
    {
        // Only MQTT takes part of a reload live: it receives the writable registers of the new
        // layout.
        if (mqtt_) mqtt_->siteReloaded(writableRegisters(site_.layout()));
        // The remembered value is updated after the warning, so each change is reported once and
        // not at every reload.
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
        if (site_.layout().snmp.value != snmpMember_) {
            streams_.errors() << "quorlax-host: snmp: the site file's \"snmp\" member changed; "
                                 "it is taken at the next start\n"
                              << std::flush;
            snmpMember_ = site_.layout().snmp.value;
        }
        // Compares the combined settings, so a --http address still takes precedence over the site
        // file's address.
        if (httpSettings(site_.layout(), options_) != httpSettings_) {
            streams_.errors() << "quorlax-host: http: the site file's \"http\" member changed; "
                                 "it is taken at the next start\n"
                              << std::flush;
            httpSettings_ = httpSettings(site_.layout(), options_);
        }
        reloadCertificate();
        reloadUsers();
    }

    void printStatistics(std::ostream& out) override
    {
        if (mqtt_) out << mqttStatisticsLine(mqtt_->statistics());
        if (webhooks_) {
            for (const ReceiverDelivery& delivery : webhooks_->statistics()) {
                out << receiverDeliveryLine(delivery);
            }
        }
#ifdef QUORLAX_WITH_SNMP
        if (snmp_) out << snmpStatisticsLine(snmp_->statistics());
#endif
    }

    void addStatistics(Json::Value& object) override
    {
        // Adds the keys "mqtt", "webhooks" (one entry per receiver) and "snmp", but only for
        // outlets that exist.
        if (mqtt_) object["mqtt"] = mqttStatisticsJson(mqtt_->statistics());
        if (webhooks_) {
            Json::Value& list = object["webhooks"] = Json::Value(Json::arrayValue);
            for (const ReceiverDelivery& delivery : webhooks_->statistics()) {
                list.append(receiverDeliveryJson(delivery));
            }
        }
#ifdef QUORLAX_WITH_SNMP
        if (snmp_) object["snmp"] = snmpStatisticsJson(snmp_->statistics());
#endif
    }

private:
    // The same files read again: a renewed certificate is taken without a
    // restart. One that cannot be used leaves the old one serving.
    void reloadCertificate()
    {
        // Runs only when the server uses TLS.
        if (!http_ || !httpSettings_ || !httpSettings_->overTls()) return;
        try {
            const std::string loaded = http_->reloadCertificate();
            writeWhole(streams_.notes(), "quorlax-host: http: certificate read again: " +
                                             loaded + "\n");
        } catch (const HttpServerError& error) {
            writeWhole(streams_.errors(), std::string("quorlax-host: http: ") + error.what() +
                                              "; the certificate in use stays\n");
        }
    }

    // Users added or removed are taken without a restart.
    void reloadUsers()
    {
        if (!http_) return;
        try {
            http_->reloadUsers();
        } catch (const UsersFileError& error) {
            writeWhole(streams_.errors(), std::string("quorlax-host: http: ") + error.what() +
                                              "; the users known stay\n");
        }
    }

    void makeMqtt()
    {
        // Lines come from the outlet's threads: each goes out whole.
        auto log = [&errors = streams_.errors()](const std::string& line) {
            writeWhole(errors, "quorlax-host: " + line + "\n");
        };
        // Recorded before the settings check, so reloaded compares against it even when no MQTT
        // outlet was made.
        mqttMember_ = site_.layout().mqtt;
        try {
            // A site with no MQTT settings and no --mqtt URL gets no MQTT outlet.
            if (!mqttSettingsOfSite(site_.layout(), options_.mqttUrl)) {
                return;
            }
            // Readings are replayed from the history: a device of the same
            // plug-in turns each record into its document, on the
            // publisher's thread only.
            auto decoding = std::make_shared<StoredRecordDocuments>(LoadedPlugin::load(
                options_.pluginPath.empty() ? findDefaultPlugin(InstallLayout::ofRunningProgram())
                                            : options_.pluginPath));
            // The shared decoding object is kept alive by the decode function, for as long as the
            // outlet holds it.
            mqtt_ = makeMqttOutlet(site_, options_.mqttUrl, log,
                                   [decoding](const std::vector<unsigned char>& record,
                                              std::chrono::system_clock::time_point completedAt) {
                                       return decoding->decoder.document(record, completedAt);
                                   });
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
        // Recorded here, for reloaded to compare against.
        webhooksMember_ = site_.layout().webhooks.value;
        try {
            // Gets the site's webhooks with the --webhook URLs.
            webhooks_ = makeWebhookOutlet(site_, options_.webhookUrls, log);
        } catch (const StoreError& error) {
            throw InputError(error.what());
        }
    }

    // Every outlet's receivers (webhooks, SNMP), for the web outlet.
    ReceiverDeliveries deliveries() const
    {
        WebhookSiteOutlet* webhooks = webhooks_.get();
#ifdef QUORLAX_WITH_SNMP
        SnmpSiteOutlet* snmp = snmp_.get();
#else
        const void* snmp = nullptr;
#endif
        if (webhooks == nullptr && snmp == nullptr) {
            return {};
        }
        // The pointers stay valid for the function's life because http_, which holds it, is
        // destroyed first.
        return [webhooks, snmp] {
            std::vector<ReceiverDelivery> all;
            if (webhooks != nullptr) {
                all = webhooks->statistics();
            }
#ifdef QUORLAX_WITH_SNMP
            if (snmp != nullptr) {
                for (ReceiverDelivery& delivery : snmp->statistics().deliveries) {
                    all.push_back(std::move(delivery));
                }
            }
#endif
            return all;
        };
    }

    void makeSnmp()
    {
        // Recorded before the check, as for MQTT.
        snmpMember_ = site_.layout().snmp.value;
        if (!asksForSnmp(site_, options_)) {
            return;
        }
#ifdef QUORLAX_WITH_SNMP
        auto log = [&errors = streams_.errors()](const std::string& line) {
            writeWhole(errors, "quorlax-host: " + line + "\n");
        };
        try {
            snmp_ = makeSnmpOutlet(site_, snmpOptionsOf(options_), log);
        } catch (const SnmpSettingsError& error) {
            throw InputError(error.what());
        } catch (const StoreError& error) {
            throw InputError(error.what());
        }
#else
        // Without SNMP support, any request for SNMP ends the run as an input error.
        throw InputError("snmp: this quorlax-host was built without SNMP (QUORLAX_SNMP=OFF)");
#endif
    }

    Site& site_;
    const HostOptions& options_;
    OutputStreams& streams_;
    std::unique_ptr<MqttSiteOutlet> mqtt_;
#ifdef QUORLAX_WITH_SNMP
    std::unique_ptr<SnmpSiteOutlet> snmp_;
#endif
    Json::Value snmpMember_;  // as the outlet was made from it
    Json::Value mqttMember_;  // as the outlet was made from it
    std::unique_ptr<WebhookSiteOutlet> webhooks_;
    // The site file's "webhooks" member as the outlet was made from it, compared on reload.
    Json::Value webhooksMember_;
    // Listens from the start: it only reads what the site shows (and the
    // MQTT outbox's depth and the webhooks' states: declared after them,
    // so it ends first).
    std::unique_ptr<HttpSiteOutlet> http_;
    std::optional<HttpSettings> httpSettings_;  // as the server was started from them
};

}  // namespace

std::unique_ptr<SiteOutlets> makeProgramOutlets(Site& site, const HostOptions& options,
                                                OutputStreams& streams)
{
    return std::make_unique<ProgramOutlets>(site, options, streams);
}

// Each outlet's settings are parsed against an empty layout, so only the command-line values are
// checked.
void checkOutletOptions(const HostOptions& options)
{
    // A wrong URL is refused before anything is polled.
    webhookSettingsOfSite(SiteLayout{}, options.webhookUrls);
#ifdef QUORLAX_WITH_SNMP
    try {
        snmpSettingsOfSite(SiteLayout{}, snmpOptionsOf(options));
    } catch (const SnmpSettingsError& error) {
        throw InputError(error.what());
    }
#endif
    // MQTT is checked only when a URL was given.
    if (options.mqttUrl.empty()) {
        return;
    }
    try {
        mqttSettingsOfSite(SiteLayout{}, options.mqttUrl);
    } catch (const MqttSettingsError& error) {
        throw InputError(error.what());
    }
}
