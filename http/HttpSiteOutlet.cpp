#include "http/HttpSiteOutlet.h"

#include "site/Site.h"

HttpSiteOutlet::HttpSiteOutlet(const Site& site, const HttpSettings& settings,
                               const LoadedPlugin& plugin,
                               MqttBacklogSource mqtt,
                               HttpLimits limits, ReceiverDeliveries deliveries)
    : history_(site.layout().historyPath, plugin),
      routes_(site, history_, std::move(mqtt), std::move(deliveries))
{
    server_ = std::make_unique<HttpEndpoint>(
        settings.listen, [this](const HttpRequest& request) { return routes_.answer(request); },
        limits, TlsFiles{settings.certificate, settings.key});
}

HttpSiteOutlet::~HttpSiteOutlet() { stop(); }
