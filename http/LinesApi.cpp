/*
 * Answers GET /api/lines from one copy of the site's current layout, adding for each line its
 * units' data ids and the load figures the site reports for that line's index.
 */
#include "http/LinesApi.h"

#include "site/Site.h"
#include "site/TimeText.h"
#include "site/UnitPayloads.h"

#include <json/value.h>

HttpResponse lineList(const Site& site)
{
    // One layout copy is read, so every name, endpoint and unit listed comes from the same layout
    // even if the site's layout changes meanwhile.
    const SiteLayout layout = site.currentLayout();
    Json::Value body(Json::objectValue);
    body["site"] = layout.name;
    Json::Value& list = body["lines"] = Json::Value(Json::arrayValue);
    for (std::size_t l = 0; l < layout.lines.size(); ++l) {
        const LineLayout& line = layout.lines[l];
        const LineLoad load = site.lineLoad(l);
        Json::Value entry(Json::objectValue);
        entry["name"] = line.name;
        entry["endpoint"] = line.endpointText();
        Json::Value& units = entry["units"] = Json::Value(Json::arrayValue);
        for (const UnitLayout& unit : line.units) {
            units.append(unit.dataId);
        }
        entry["known"] = load.known;
        entry["saturated"] = load.saturated;
        entry["load"] = load.load;
        entry["passSeconds"] = load.passSeconds;
        entry["saturations"] = Json::UInt64(load.saturations);
        // A default time_point means the line never changed, and is written as JSON null rather
        // than as an epoch time.
        entry["changedAt"] = load.changedAt == std::chrono::system_clock::time_point{}
                                 ? Json::Value()
                                 : Json::Value(isoTimeText(load.changedAt));
        list.append(entry);
    }
    HttpResponse response;
    response.body = jsonText(body);
    return response;
}
