#pragma once
// Control of the units from the page and the web API (operators only; the
// gate, WebAccess.h, has checked who asks and that the request is not
// cross-site):
//   GET  /api/units/<dataId>/writable  the registers the page may write, each
//        with its name, its range or values and its value as last read
//   POST /api/units/<dataId>/control   {"register": 13, "value": 85}
//        -> 202 {"write": {"id": "w-1", "state": "waiting", ...}}
//   GET  /api/writes/<id>               the write as it stands (ControlWrites.h)
// Only registers on the unit's "writable" list with a range there are
// written, and only values inside it; anything else is refused with the
// reason and nothing is written.

#include "http/ControlWrites.h"
#include "http/HttpExchange.h"
#include "http/WebAccess.h"

#include <string>

class Site;

class ControlRoutes {
public:
    explicit ControlRoutes(Site& site);

    // Whether `path` is one of the routes above.
    static bool serves(const std::string& path);
    // Whether `request` asks to write (POST .../control).
    static bool asksToWrite(const HttpRequest& request);
    // Audits a write refused before it reached the site (no login, a
    // viewer, a forged request, a register off the list, out of range):
    // the unit, register and value as far as the request tells them, who
    // asked, and the refusal's message.
    static void auditRefusal(Site& site, const HttpRequest& request, const WebCaller& caller,
                             const HttpResponse& refused);
    HttpResponse answer(const HttpRequest& request, const WebCaller& caller);

private:
    HttpResponse writable(unsigned int dataId) const;
    HttpResponse control(unsigned int dataId, const HttpRequest& request,
                         const WebCaller& caller);

    Site& site_;
    ControlWrites writes_;
};
