#include "http/HttpSiteOutlet.h"

#include "site/Site.h"

HttpSiteOutlet::HttpSiteOutlet(const Site& site, const ListenAddress& listen,
                               const LoadedPlugin& plugin,
                               std::function<std::optional<long>()> mqttOutboxDepth,
                               HttpLimits limits)
    : history_(site.layout().historyPath, plugin),
      routes_(site, history_, std::move(mqttOutboxDepth),
              [this] { return server_ ? server_->refusedConnections() : 0; })
{
    server_ = std::make_unique<HttpServer>(
        listen, [this](const HttpRequest& request) { return routes_.answer(request); }, limits);
}

HttpSiteOutlet::~HttpSiteOutlet() { stop(); }
