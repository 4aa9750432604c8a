/*
 * Renders the site's counts either as an indented text table or as one JSON line. Lines are
 * visited in layout order: each line's own counts and its schedule load, then a row for each of
 * its units. printSiteStatistics chooses the form and adds what the outlets report: in JSON as
 * extra top-level members, in text as lines after the table. Both forms are built whole and
 * written with one writeWhole call.
 */
#include "site/StatisticsReport.h"

#include "host/WholeText.h"
#include "site/PrintableText.h"
#include "site/TimeText.h"

#include <iomanip>
#include <json/writer.h>
#include <sstream>

namespace {

// Counters go out as Json::UInt64 so large values keep their full range; the cycle median and 95th
// percentile are plain numbers in seconds.
Json::Value countsJson(const UnitStatistics& counts)
{
    Json::Value value(Json::objectValue);
    value["requests"] = Json::UInt64(counts.requests);
    value["retries"] = Json::UInt64(counts.retries);
    value["replies"] = Json::UInt64(counts.replies);
    value["timeouts"] = Json::UInt64(counts.timeouts);
    value["exceptions"] = Json::UInt64(counts.exceptions);
    value["malformed"] = Json::UInt64(counts.malformed);
    value["linkErrors"] = Json::UInt64(counts.linkErrors);
    value["completedCycles"] = Json::UInt64(counts.completedCycles);
    value["failedCycles"] = Json::UInt64(counts.failedCycles);
    value["cycleMedianSeconds"] = counts.cycleMedian();
    value["cycleP95Seconds"] = counts.cycleP95();
    value["disconnections"] = Json::UInt64(counts.disconnections);
    value["historyWritten"] = Json::UInt64(counts.historyWritten);
    value["historyFailed"] = Json::UInt64(counts.historyFailed);
    return value;
}

void printRow(std::ostream& out, const std::string& label, const UnitStatistics& counts)
{
    // The label is left-aligned in 22 columns so the counts of all rows line up; cycle times use
    // fixed notation with three decimals, e.g. 0.5 shows as "0.500", before the float format
    // returns to default.
    out << "  " << std::left << std::setw(22) << label << std::right
        << " requests " << counts.requests << " (" << counts.retries << " sent again), replies "
        << counts.replies
        << ", timeouts " << counts.timeouts << ", exceptions " << counts.exceptions
        << ", malformed " << counts.malformed << ", link errors " << counts.linkErrors
        << "; cycles " << counts.completedCycles << " completed, " << counts.failedCycles
        << " failed, median " << std::fixed << std::setprecision(3) << counts.cycleMedian()
        << " s, 95% " << counts.cycleP95() << " s" << std::defaultfloat
        << "; disconnections " << counts.disconnections << "; history "
        << counts.historyWritten << " written, " << counts.historyFailed << " failed\n";
}

// "    schedule: pass 3.21 s, load 320%, saturated (since ..., 1 time)".
void printSchedule(std::ostream& out, const LineLoad& load)
{
    out << "    schedule: ";
    if (!load.known) {
        out << "not every unit polled yet\n";
        return;
    }
    // load is a fraction shown as a whole percentage: 3.2 prints "320%". The saturation count
    // takes "time" only when it is exactly 1.
    out << "pass " << std::fixed << std::setprecision(2) << load.passSeconds << " s, load "
        << std::setprecision(0) << load.load * 100 << "%" << std::defaultfloat
        << (load.saturated ? ", saturated since " + isoTimeText(load.changedAt)
                           : ", keeps up")
        << "; saturated " << load.saturations << (load.saturations == 1 ? " time\n" : " times\n");
}

Json::Value scheduleJson(const LineLoad& load)
{
    Json::Value value(Json::objectValue);
    value["known"] = load.known;
    value["saturated"] = load.saturated;
    value["load"] = load.load;
    value["passSeconds"] = load.passSeconds;
    value["saturations"] = Json::UInt64(load.saturations);
    // A changedAt equal to the default time point means it was never set, so the member is left
    // out instead of showing the clock's epoch.
    if (load.changedAt != std::chrono::system_clock::time_point{}) {
        value["changedAt"] = isoTimeText(load.changedAt);
    }
    return value;
}

}  // namespace

void printStatistics(const Site& site, std::ostream& out)
{
    const SiteLayout& layout = site.layout();
    out << "statistics of site " << printableText(layout.name) << " at "
        << isoTimeText(std::chrono::system_clock::now()) << "\n";
    // Lines are walked by index because lineStatistics and lineLoad take the line's position in
    // the layout.
    for (std::size_t l = 0; l < layout.lines.size(); ++l) {
        const LineLayout& line = layout.lines[l];
        printRow(out, "line " + printableText(line.name), site.lineStatistics(l));
        printSchedule(out, site.lineLoad(l));
        for (const UnitLayout& unit : line.units) {
            // Unit rows carry two extra spaces in their label, so they show indented under their
            // line.
            printRow(out, "  unit " + std::to_string(unit.dataId), site.statistics(unit.dataId));
        }
    }
    out.flush();
}

void printStatisticsJson(const Site& site, std::ostream& out, const Json::Value& extra)
{
    const SiteLayout& layout = site.layout();
    Json::Value root(Json::objectValue);
    root["site"] = layout.name;
    root["time"] = isoTimeText(std::chrono::system_clock::now());
    root["lines"] = Json::Value(Json::arrayValue);
    for (std::size_t l = 0; l < layout.lines.size(); ++l) {
        const LineLayout& line = layout.lines[l];
        Json::Value lineValue = countsJson(site.lineStatistics(l));
        lineValue["name"] = line.name;
        lineValue["endpoint"] = line.endpointText();
        lineValue["schedule"] = scheduleJson(site.lineLoad(l));
        lineValue["units"] = Json::Value(Json::arrayValue);
        for (const UnitLayout& unit : line.units) {
            Json::Value unitValue = countsJson(site.statistics(unit.dataId));
            unitValue["dataId"] = unit.dataId;
            unitValue["name"] = unit.name;
            // "online" appears only when the unit has a snapshot; without one the member is absent
            // rather than false.
            if (auto snapshot = site.snapshot(unit.dataId)) {
                unitValue["online"] = snapshot->online;
            }
            lineValue["units"].append(unitValue);
        }
        root["lines"].append(lineValue);
    }
    // Extra members are copied onto the root after the lines, so one named like a built-in key
    // such as "site" replaces it.
    if (extra.isObject()) {
        for (const std::string& name : extra.getMemberNames()) {
            root[name] = extra[name];
        }
    }
    Json::StreamWriterBuilder builder;
    // No indentation puts the document on one line, and emitUTF8 writes non-ASCII names as UTF-8
    // instead of escaping them.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    writeWhole(out, Json::writeString(builder, root) + "\n");
}

void printSiteStatistics(const Site& site, SiteOutlets* outlets, std::ostream& out, bool json)
{
    // outlets may be null, in which case only the site's own counts are shown.
    if (json) {
        Json::Value extra(Json::objectValue);
        if (outlets != nullptr) {
            outlets->addStatistics(extra);
        }
        printStatisticsJson(site, out, extra);
        return;
    }
    // Assembled first and written as one block: the console's thread writes
    // to the same stream.
    std::ostringstream table;
    printStatistics(site, table);
    if (outlets != nullptr) {
        outlets->printStatistics(table);
    }
    writeWhole(out, table.str());
}
