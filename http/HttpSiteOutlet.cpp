/*
 * Builds the web outlet from the site's parts and routes each request: the access gate answers
 * first when it must, then the control routes take the paths they serve, and the status routes
 * take the rest.
 */
#include "http/HttpSiteOutlet.h"

#include "site/Site.h"

// routes_ is built before server_, so its refused-connections source checks server_ and gives 0
// until the endpoint exists at the end of this body.
HttpSiteOutlet::HttpSiteOutlet(Site& site, const HttpSettings& settings,
                               const LoadedPlugin& plugin,
                               MqttBacklogSource mqtt,
                               HttpLimits limits, ReceiverDeliveries deliveries)
    : site_(site), history_(site.layout().historyPath, plugin),
      routes_(site, history_, std::move(mqtt), std::move(deliveries),
              [this] { return server_ ? server_->refusedConnections() : 0; }),
      access_(settings), control_(site)
{
    server_ = std::make_unique<HttpEndpoint>(
        settings.listen, [this](const HttpRequest& request) { return answer(request); }, limits,
        TlsFiles{settings.certificate, settings.key});
}

HttpResponse HttpSiteOutlet::answer(const HttpRequest& request)
{
    WebCaller caller;
    // An answer from the gate ends the request; a refused writing request is audited before that
    // answer is returned.
    if (auto answered = access_.gate(request, caller)) {
        if (answered->status >= 400 && ControlRoutes::asksToWrite(request)) {
            ControlRoutes::auditRefusal(site_, request, caller, *answered);
        }
        return *answered;
    }
    if (ControlRoutes::serves(request.path)) {
        return control_.answer(request, caller);
    }
    return routes_.answer(request);
}

HttpSiteOutlet::~HttpSiteOutlet() { stop(); }
