#pragma once
// The web outlet of a running site: the status page, the JSON API and the
// metrics, served on threads of its own from the site's snapshots,
// statistics and history store. It changes nothing at the site, and no
// request waits for a line: a slow client delays only itself.

#include "http/ControlRoutes.h"
#include "http/HistoryApi.h"
#include "http/HttpEndpoint.h"
#include "http/StatusRoutes.h"
#include "http/WebAccess.h"
#include "site/HttpSettings.h"
#include "site/ReceiverDelivery.h"

#include <functional>
#include <memory>
#include <optional>

class LoadedPlugin;
class Site;

class HttpSiteOutlet {
public:
    // Listens at once (create it before the site starts). `plugin` decodes
    // stored records for the history API. Throws HttpServerError when it
    // cannot listen at `settings.listen` or use its certificate,
    // UsersFileError when the users file cannot be read.
    HttpSiteOutlet(Site& site, const HttpSettings& settings, const LoadedPlugin& plugin,
                   MqttBacklogSource mqtt = {},
                   HttpLimits limits = {}, ReceiverDeliveries deliveries = {});
    ~HttpSiteOutlet();

    // "http://127.0.0.1:8080/", "https://..."
    std::string url() const { return server_->url(); }
    int port() const { return server_->port(); }
    // The certificate and key read again (SIGHUP); throws HttpServerError
    // saying why not, and the ones in use stay. Returns what was loaded.
    std::string reloadCertificate() { return server_->reloadCertificate(); }
    // The users file read again (SIGHUP); throws UsersFileError saying why
    // not, and the users known stay.
    void reloadUsers() { access_.reloadUsers(); }
    // Answers the requests in progress, then accepts no more.
    void stop() { server_->stop(); }

private:
    HttpResponse answer(const HttpRequest& request);

    Site& site_;
    HistoryApi history_;
    StatusRoutes routes_;
    WebAccess access_;
    ControlRoutes control_;
    std::unique_ptr<HttpEndpoint> server_;
};
