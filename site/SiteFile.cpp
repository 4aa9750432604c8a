/*
 * Reads the site file into a SiteLayout, refusing any mistake with an InputError that names the
 * file, the line number and the place, such as "site.json:12: line \"a\", unit 3: ...". Locator
 * turns a parsed value's offset into a line number. Place adds the context prefix and provides the
 * checked readers for whole numbers, seconds and texts, each with its range and fallback.
 * readSiteFile walks the top level, then "http", then each line and its units, resolving relative
 * paths against the site file's folder. It also checks across entries: line names, serial devices
 * and data IDs must be unique, slave addresses must be unique on a line, and a gateway and slave
 * pair may appear only once. Outlet members such as "mqtt", "snmp" and "webhooks" are kept unread,
 * with their locations.
 */
#include "site/SiteFile.h"

#include "host/StrictJson.h"
#include "site/DeviceConfig.h"
#include "site/ListenAddress.h"
#include "wire/HostError.h"
#include "wire/RetryingTransport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// Where in the file a value is, for messages: "site.json:12".
class Locator {
public:
    Locator(std::string path, std::string content)
        : path_(std::move(path)), content_(std::move(content))
    {
    }
    std::string at(const Json::Value& value) const
    {
        const auto offset = static_cast<std::size_t>(
            std::clamp<std::ptrdiff_t>(value.getOffsetStart(), 0,
                                       static_cast<std::ptrdiff_t>(content_.size())));
        const auto line = std::count(content_.begin(), content_.begin() + offset, '\n') + 1;
        return path_ + ":" + std::to_string(line);
    }
    const std::string& path() const { return path_; }
    int lineOf(const Json::Value& value) const
    {
        // This is the same count as at(), returned as a number for LocatedMember's map.
        const auto offset = static_cast<std::size_t>(
            std::clamp<std::ptrdiff_t>(value.getOffsetStart(), 0,
                                       static_cast<std::ptrdiff_t>(content_.size())));
        return static_cast<int>(std::count(content_.begin(), content_.begin() + offset, '\n') + 1);
    }

private:
    std::string path_;
    std::string content_;
};

// One place in the site: "line \"rs485-a\", unit 3".
struct Place {
    const Locator& locator;
    std::string where;  // empty at the top level

    [[noreturn]] void fail(const Json::Value& value, const std::string& what) const
    {
        // At the top level `where` is empty and the prefix is left out, for example "site.json:4:
        // \"keepDays\" must be ...".
        throw InputError(locator.at(value) + ": " + (where.empty() ? "" : where + ": ") + what);
    }

    void onlyKnown(const Json::Value& object, const std::set<std::string>& known) const
    {
        // The first unknown member fails. The known names are listed in std::set order, which is
        // sorted: for the "tcp" object the advice reads "use \"host\", \"port\"".
        for (const std::string& name : object.getMemberNames()) {
            if (known.count(name) == 0) {
                std::string list;
                for (const std::string& each : known) {
                    list += (list.empty() ? "\"" : ", \"") + each + "\"";
                }
                fail(object[name], "member \"" + name + "\" is not known; use " + list);
            }
        }
    }

    long long wholeNumber(const Json::Value& object, const char* name, long long low,
                          long long high, long long fallback) const
    {
        const Json::Value& value = object[name];
        // An absent member returns the fallback without checking its range.
        if (value.isNull()) {
            return fallback;
        }
        // The value must be a JSON number with no fraction and lie within low..high inclusive. For
        // example, 9600 and 9600.0 pass, while 9600.5 and "9600" fail.
        if (!value.isNumeric() || std::floor(value.asDouble()) != value.asDouble() ||
            value.asDouble() < low || value.asDouble() > high) {
            fail(value, std::string("\"") + name + "\" must be a whole number from " +
                            std::to_string(low) + " to " + std::to_string(high));
        }
        return static_cast<long long>(value.asDouble());
    }

    double seconds(const Json::Value& object, const char* name, double fallback) const
    {
        const Json::Value& value = object[name];
        // An absent member returns the fallback. A present value may have a fraction, but must be
        // between 0.01 and 86400 seconds inclusive.
        if (value.isNull()) {
            return fallback;
        }
        if (!value.isNumeric() || value.asDouble() < 0.01 || value.asDouble() > 86400) {
            fail(value, std::string("\"") + name +
                            "\" must be a number of seconds from 0.01 to 86400");
        }
        return value.asDouble();
    }

    std::string text(const Json::Value& object, const char* name, bool required) const
    {
        const Json::Value& value = object[name];
        // An optional absent text comes back empty, so callers treat the empty string as "not
        // given". An empty text that is present is refused, even for optional members.
        if (value.isNull() && !required) {
            return {};
        }
        if (!value.isString() || value.asString().empty()) {
            // A missing required member has no place in the text, so the error points at the
            // object that lacks it.
            fail(value.isNull() ? object : value,
                 std::string("\"") + name + "\" must be a non-empty text");
        }
        return value.asString();
    }
};

// Where each value of an outlet's member is, for the outlet's own errors.
void locateValues(const Locator& locator, const Json::Value& value, const std::string& path,
                  LocatedMember& member)
{
    // Every value is recorded under a path built by the recursion: the member itself under "",
    // nested members as "broker.host", and array items as "topics[0]".
    member.lines[path] = locator.lineOf(value);
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            locateValues(locator, value[name], path.empty() ? name : path + "." + name, member);
        }
    } else if (value.isArray()) {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            locateValues(locator, value[i], path + "[" + std::to_string(i) + "]", member);
        }
    }
}

LocatedMember locatedMember(const Locator& locator, const Json::Value& root, const char* name)
{
    LocatedMember member;
    member.name = name;
    member.file = locator.path();
    // When the member is absent, the value stays null and no lines are recorded, which leaves the
    // outlet to treat it as not configured.
    if (root.isMember(name)) {
        member.value = root[name];
        locateValues(locator, member.value, "", member);
    }
    return member;
}

std::string readText(const std::string& path)
{
    // The file is opened in binary mode, so the text is kept byte for byte for the parser and for
    // Locator's offsets.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw InputError("cannot read the site file " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// This is declared ahead because readHttpTls and readHttp, defined above it, use it.
std::string fromSiteDirectory(const fs::path& directory, const std::string& path);

// "tls": {"certificate": "cert.pem", "key": "key.pem"}: HTTPS only.
void readHttpTls(const Json::Value& value, const Place& place, const fs::path& directory,
                 HttpSettings& http)
{
    if (!value.isObject()) {
        place.fail(value, "\"tls\" must be an object: {\"certificate\": \"cert.pem\", "
                          "\"key\": \"key.pem\"}");
    }
    place.onlyKnown(value, {"certificate", "key"});
    // Both files are required, and names are resolved against the site file's folder.
    http.certificate = fromSiteDirectory(directory, place.text(value, "certificate", true));
    http.key = fromSiteDirectory(directory, place.text(value, "key", true));
}

// "http": {"listen": "127.0.0.1:8080", "tls": {...}}: the status page, API
// and metrics.
HttpSettings readHttp(const Json::Value& value, const Place& place, const fs::path& directory)
{
    if (!value.isObject()) {
        place.fail(value, "must be an object: {\"listen\": \"127.0.0.1:8080\"}");
    }
    place.onlyKnown(value, {"listen", "tls", "users", "sessionSeconds", "loopbackReadOnly"});
    HttpSettings http;
    const std::string listen = place.text(value, "listen", true);
    try {
        // parseListenAddress reports a bad address with std::invalid_argument; its message is
        // rethrown at the "listen" value's line.
        http.listen = parseListenAddress(listen);
    } catch (const std::invalid_argument& error) {
        place.fail(value["listen"], error.what());
    }
    if (value.isMember("tls")) {
        readHttpTls(value["tls"], place, directory, http);
    }
    const std::string users = place.text(value, "users", false);
    http.users = users.empty() ? "" : fromSiteDirectory(directory, users);
    // A session lasts from 1 second to 7 days (604800 seconds). When the member is absent,
    // HttpSettings' own default is kept.
    http.sessionSeconds = place.wholeNumber(value, "sessionSeconds", 1, 7 * 86400,
                                            http.sessionSeconds);
    const Json::Value& open = value["loopbackReadOnly"];
    if (!open.isNull() && !open.isBool()) {
        place.fail(open, "\"loopbackReadOnly\" must be true or false");
    }
    // In JsonCpp asBool() on null is false, so an absent "loopbackReadOnly" means false.
    http.loopbackReadOnly = open.asBool();
    // Read-only loopback access only narrows a login requirement, so it is refused without a users
    // file.
    if (http.loopbackReadOnly && http.users.empty()) {
        place.fail(open, "\"loopbackReadOnly\" needs \"users\": without them every request "
                         "reads without login");
    }
    // A non-empty reason from openingRefusal() refuses the settings as a whole, reported at
    // "listen".
    const std::string refusal = http.openingRefusal();
    if (!refusal.empty()) {
        place.fail(value["listen"], "\"listen\": " + refusal);
    }
    return http;
}

std::string fromSiteDirectory(const fs::path& directory, const std::string& path)
{
    // With std::filesystem's `/`, an absolute name replaces the folder, so absolute names are kept
    // as given. Normalizing is textual only and does not touch the disk: the folder /etc/site with
    // "../certs/a.pem" gives /etc/certs/a.pem.
    return (directory / path).lexically_normal().string();
}

SerialSettings readSerial(const Json::Value& value, const Place& place, const fs::path& directory)
{
    if (!value.isObject()) {
        place.fail(value, "\"serial\" must be an object with \"device\" and its settings");
    }
    place.onlyKnown(value, {"device", "baud", "parity", "dataBits", "stopBits"});
    SerialSettings serial;
    // A device such as "/dev/ttyUSB0" is absolute and stays as written.
    serial.device = fromSiteDirectory(directory, place.text(value, "device", true));
    serial.baud = static_cast<int>(place.wholeNumber(value, "baud", 50, 4000000, 9600));
    const std::string parity = place.text(value, "parity", false);
    // When "parity" is absent, SerialSettings' default parity is kept; when given, only its single
    // letter is stored.
    if (!parity.empty()) {
        if (parity != "N" && parity != "E" && parity != "O") {
            place.fail(value["parity"], "\"parity\" must be \"N\", \"E\" or \"O\"");
        }
        serial.parity = parity[0];
    }
    // Data bits range from 5 to 8 (default 8), and stop bits from 1 to 2 (default 1).
    serial.dataBits = static_cast<int>(place.wholeNumber(value, "dataBits", 5, 8, 8));
    serial.stopBits = static_cast<int>(place.wholeNumber(value, "stopBits", 1, 2, 1));
    return serial;
}

TcpSettings readTcp(const Json::Value& value, const Place& place)
{
    if (!value.isObject()) {
        place.fail(value, "\"tcp\" must be an object with \"host\" and \"port\"");
    }
    place.onlyKnown(value, {"host", "port"});
    TcpSettings tcp;
    tcp.host = place.text(value, "host", true);
    // Port numbers range from 1 to 65535; 502 is used when "port" is absent.
    tcp.port = static_cast<int>(place.wholeNumber(value, "port", 1, 65535, 502));
    return tcp;
}

// One register of "writable" with what the web outlet may write to it:
// {"register": 1, "name": "...", "min": 180, "max": 300} or
// {"register": 13, "name": "...", "values": [85, 170]}.
WritableRange readWritableRange(const Json::Value& entry, const Place& place)
{
    place.onlyKnown(entry, {"register", "name", "min", "max", "values"});
    WritableRange range;
    // "register" is checked first because wholeNumber would otherwise fall back to 0 and silently
    // allow writes to register 0.
    if (entry["register"].isNull()) {
        place.fail(entry, "\"writable\": give each register's number in \"register\"");
    }
    range.address = static_cast<int>(place.wholeNumber(entry, "register", 0, 65535, 0));
    range.name = place.text(entry, "name", false);
    // Without a name the register is called by its number, for example "register 13".
    if (range.name.empty()) {
        range.name = "register " + std::to_string(range.address);
    }
    const Json::Value& values = entry["values"];
    const bool bounded = entry.isMember("min") || entry.isMember("max");
    // One test catches both wrong shapes. With neither "values" nor a bound, true == true fails.
    // With both "values" and a bound, false == false fails.
    if (values.isNull() == !bounded) {
        place.fail(entry, "\"writable\": register " + std::to_string(range.address) +
                              " needs either \"min\" and \"max\" or \"values\"");
    }
    if (bounded) {
        if (!entry.isMember("min") || !entry.isMember("max")) {
            place.fail(entry, "\"writable\": register " + std::to_string(range.address) +
                                  " needs both \"min\" and \"max\"");
        }
        // min may equal max, which allows exactly one value.
        range.min = static_cast<int>(place.wholeNumber(entry, "min", 0, 65535, 0));
        range.max = static_cast<int>(place.wholeNumber(entry, "max", 0, 65535, 0));
        if (range.min > range.max) {
            place.fail(entry["min"], "\"writable\": register " + std::to_string(range.address) +
                                         ": \"min\" is above \"max\"");
        }
        // A bounded range returns with `values` empty; a list range keeps the default min and max.
        return range;
    }
    if (!values.isArray() || values.empty()) {
        place.fail(values, "\"values\" must be a list of the values allowed, such as [85, 170]");
    }
    for (const Json::Value& value : values) {
        if (!value.isNumeric() || std::floor(value.asDouble()) != value.asDouble() ||
            value.asDouble() < 0 || value.asDouble() > 65535) {
            place.fail(value, "\"values\": each must be a whole number from 0 to 65535");
        }
        // Each listed value is a whole number from 0 to 65535, and values keep their listed order.
        range.values.push_back(static_cast<std::uint16_t>(value.asDouble()));
    }
    return range;
}

// "writable": [13, 14]: the registers commands from outside may write; an
// entry that is an object also says what the web outlet may write there.
std::set<int> readWritable(const Json::Value& unit, const Place& place,
                           std::vector<WritableRange>& ranges)
{
    const Json::Value& list = unit["writable"];
    std::set<int> registers;
    // An absent list means no register may be written from outside.
    if (list.isNull()) {
        return registers;
    }
    if (!list.isArray()) {
        place.fail(list, "\"writable\" must be a list of register numbers, such as [13, 14]");
    }
    for (const Json::Value& entry : list) {
        int address = 0;
        if (entry.isObject()) {
            ranges.push_back(readWritableRange(entry, place));
            // An object entry adds its range and names its register through it.
            address = ranges.back().address;
        } else if (!entry.isNumeric() || std::floor(entry.asDouble()) != entry.asDouble() ||
                   entry.asDouble() < 0 || entry.asDouble() > 65535) {
            place.fail(entry, "\"writable\": each register must be a whole number from 0 to "
                              "65535, or an object with \"register\" and its range");
        } else {
            address = static_cast<int>(entry.asDouble());
        }
        // A register listed twice is one register, unless two ranges or a
        // range and a plain entry would leave unclear what may be written.
        const bool ranged = entry.isObject() || std::any_of(ranges.begin(), ranges.end(),
                                                            [&](const WritableRange& range) {
                                                                return range.address == address;
                                                            });
        // Insertion fails for a repeated register. The repeat is refused only when some range
        // names that register. For example, [13, 13] is one register, while [13, {"register": 13,
        // ...}] and [{"register": 13, ...}, 13] are both refused.
        if (!registers.insert(address).second && ranged) {
            place.fail(entry, "\"writable\": register " + std::to_string(address) +
                                  " is listed twice");
        }
    }
    return registers;
}

UnitLayout readUnit(const Json::Value& value, const Place& place, const fs::path& directory,
                  double siteInterval)
{
    if (!value.isObject()) {
        place.fail(value, "a unit must be an object with \"dataId\", \"slave\" and \"config\"");
    }
    place.onlyKnown(value,
                    {"dataId", "name", "slave", "config", "workDir", "interval", "writable"});
    UnitLayout unit;
    // The data ID is required; checking it first keeps wholeNumber from falling back to 0.
    if (value["dataId"].isNull()) {
        place.fail(value, "\"dataId\" is missing; give each unit its own data ID");
    }
    // The range 1 to 4294967295 fits an unsigned int of 32 bits; 0 is never a valid data ID.
    unit.dataId = static_cast<unsigned int>(place.wholeNumber(value, "dataId", 1, 4294967295LL, 0));
    unit.name = place.text(value, "name", false);
    // Slave addresses range from 1 to 247, and 1 is used when "slave" is absent.
    unit.slave = static_cast<int>(place.wholeNumber(value, "slave", 1, 247, 1));
    // A unit without its own "interval" takes the site's, which is 1 second unless the site file
    // sets another.
    unit.intervalSeconds = place.seconds(value, "interval", siteInterval);
    unit.writable = readWritable(value, place, unit.ranges);

    const Json::Value& config = value["config"];
    std::string configDirectory = directory.string();
    // A named configuration file is read, and a HostError from reading it is reported at the
    // "config" value's line. The default working directory becomes that file's folder, not the
    // site file's.
    if (config.isString() && !config.asString().empty()) {
        unit.configPath = fromSiteDirectory(directory, config.asString());
        try {
            unit.config = readConfigFile(unit.configPath);
        } catch (const HostError& error) {
            place.fail(config, "\"config\": " + std::string(error.what()));
        }
        configDirectory = fs::path(unit.configPath).parent_path().string();
    } else if (config.isObject()) {
        unit.config = config;
    } else if (!config.isNull()) {
        place.fail(config, "\"config\" must be the name of a configuration file or an object");
    }
    const std::string workDir = place.text(value, "workDir", false);
    unit.workDir = workDir.empty() ? configDirectory : fromSiteDirectory(directory, workDir);
    // When "workDir" is absent, errors point at the unit object.
    const Json::Value& workDirPlace = workDir.empty() ? value : value["workDir"];
    // A path the system cannot take (too long, a file on the way) is a
    // mistake in the file like a missing folder, never an exception.
    std::error_code problem;
    const bool isDirectory = fs::is_directory(unit.workDir, problem);
    // "No such file" is left to the clearer "does not exist" message below. Any other error is
    // reported with the system's reason.
    if (problem && problem != std::errc::no_such_file_or_directory) {
        place.fail(workDirPlace, std::string(workDir.empty() ? "" : "\"workDir\": ") +
                                     "the working directory cannot be used: " + problem.message());
    }
    if (!isDirectory) {
        place.fail(workDirPlace, "the working directory " + unit.workDir + " does not exist");
    }
    return unit;
}

// "guardMs" after each reply, "connectDelayMs" after a TCP connection is made.
void readPauses(const Json::Value& lineValue, const Place& place, LineLayout& line)
{
    const bool serial = line.kind == LineKind::Serial;
    // This needs `line.kind`, and for serial lines `line.serial`, filled first. For serial lines
    // the default guard is derived from the serial settings; for TCP lines it is 0. The range is 0
    // to 10000 ms.
    line.guardMs = static_cast<int>(
        place.wholeNumber(lineValue, "guardMs", 0, 10000, serial ? defaultGuardMs(line.serial) : 0));
    // A serial line that gives "connectDelayMs" is refused rather than ignored.
    if (serial && lineValue.isMember("connectDelayMs")) {
        place.fail(lineValue["connectDelayMs"],
                   "\"connectDelayMs\" is the wait after a TCP connection is made; a serial line "
                   "has none");
    }
    // Serial lines always get 0. TCP lines accept 0 to 60000 ms and default to
    // kDefaultConnectDelayMs.
    line.connectDelayMs = serial ? 0
                                 : static_cast<int>(place.wholeNumber(
                                       lineValue, "connectDelayMs", 0, 60000, kDefaultConnectDelayMs));
}

}  // namespace

SiteLayout readSiteFile(const std::string& givenPath)
{
    // Without a working directory a relative name has no place: a refusal,
    // not an exception.
    std::error_code unplaced;
    // Making the name absolute needs the current folder; that failure comes back as an error code
    // and becomes an InputError.
    const fs::path absolute = fs::absolute(givenPath, unplaced);
    if (unplaced) {
        throw InputError("cannot read the site file " + givenPath + ": " + unplaced.message());
    }
    // `path` is absolute and normalized for the layout and for the folder. The file is read, and
    // messages are built, with the name as it was given.
    const std::string path = absolute.lexically_normal().string();
    const std::string content = readText(givenPath);
    Json::Value root;
    // Comments are allowed; any other deviation from strict JSON is refused with its location.
    if (const auto error = readStrictJson(content, root, JsonComments::Allowed)) {
        throw InputError("the site file is not valid JSON: " + givenPath + ":" + error->located());
    }
    const Locator locator(givenPath, content);
    const Place top{locator, ""};
    if (!root.isObject()) {
        top.fail(root, "a site file must be a JSON object with \"lines\"");
    }
    top.onlyKnown(root, {"site", "lines", "interval", "history", "keepDays", "mqtt", "http", "snmp",
                         "webhooks"});
    // Relative names in the file resolve against the site file's own folder, not the current
    // folder.
    const fs::path directory = fs::path(path).parent_path();

    SiteLayout site;
    site.path = path;
    site.name = top.text(root, "site", false);
    if (site.name.empty()) {
        // Without "site" the name is the file's stem: /etc/plant.json gives "plant".
        site.name = fs::path(path).stem().string();
    }
    const double interval = top.seconds(root, "interval", 1.0);
    const std::string history = top.text(root, "history", false);
    // History defaults to "history.sqlite" beside the site file.
    site.historyPath = fromSiteDirectory(directory, history.empty() ? "history.sqlite" : history);
    // Records are kept from 1 to 36500 days, 30 when "keepDays" is absent.
    site.keepDays = static_cast<int>(top.wholeNumber(root, "keepDays", 1, 36500, 30));
    // Read by the SNMP outlet, whose errors name the file, line and member.
    site.snmp = locatedMember(locator, root, "snmp");
    site.webhooks = locatedMember(locator, root, "webhooks");
    // Read by the MQTT outlet, which names the member in its own messages.
    if (root.isMember("mqtt")) {
        site.mqtt = root["mqtt"];
        // The place reads, for example, "site.json:5: mqtt", ready to prefix the outlet's own
        // messages.
        site.mqttPlace = locator.at(root["mqtt"]) + ": mqtt";
    }
    if (root.isMember("http")) {
        site.http = readHttp(root["http"], Place{locator, "\"http\""}, directory);
    }

    const Json::Value& lines = root["lines"];
    if (!lines.isArray() || lines.empty()) {
        // A missing "lines" points at the root object; an empty or wrong "lines" points at itself.
        top.fail(lines.isNull() ? root : lines, "\"lines\" must be a list of at least one line");
    }
    // Data ID -> where it was first seen.
    std::map<unsigned int, std::string> dataIds;
    // Line name -> its place in the list ("line 2").
    std::map<std::string, std::string> lineNames;
    // Serial device (links followed) -> the name of its line: two lines on
    // one device would answer each other's requests and time out.
    std::map<std::string, std::string> serialDevices;
    // Gateway and slave -> the unit that polls it.
    std::map<std::tuple<std::string, int, int>, std::string> tcpUnits;
    for (Json::ArrayIndex l = 0; l < lines.size(); ++l) {
        const Json::Value& lineValue = lines[l];
        const std::string defaultName = "line " + std::to_string(l + 1);
        std::string lineName = defaultName;
        if (lineValue.isObject() && lineValue["name"].isString()) {
            lineName = lineValue["name"].asString();
        }
        const Place linePlace{locator, "line \"" + lineName + "\""};
        if (!lineValue.isObject()) {
            linePlace.fail(lineValue, "a line must be an object with \"serial\" or \"tcp\" and "
                                      "\"units\"");
        }
        linePlace.onlyKnown(lineValue, {"name", "serial", "tcp", "timeoutMs", "guardMs",
                                        "connectDelayMs", "retries", "units"});
        const auto seenName = lineNames.find(lineName);
        if (seenName != lineNames.end()) {
            linePlace.fail(lineValue.isMember("name") ? lineValue["name"] : lineValue,
                           "\"name\": " + seenName->second + " is already called \"" + lineName +
                               "\"; each line needs a name of its own");
        }
        lineNames[lineName] = "line " + std::to_string(l + 1);
        LineLayout line;
        line.name = lineName;
        const bool serial = lineValue.isMember("serial");
        const bool tcp = lineValue.isMember("tcp");
        // Having both "serial" and "tcp" fails, and so does having neither.
        if (serial == tcp) {
            linePlace.fail(lineValue, "give either \"serial\" or \"tcp\" (exactly one)");
        }
        if (serial) {
            line.kind = LineKind::Serial;
            line.serial = readSerial(lineValue["serial"], linePlace, directory);
            std::error_code unresolved;
            // Links are followed, so a by-id link and the device it points to count as one device.
            // When resolving fails, the path as written is compared.
            const fs::path resolved = fs::weakly_canonical(line.serial.device, unresolved);
            const std::string device = unresolved ? line.serial.device : resolved.string();
            const auto seenDevice = serialDevices.find(device);
            if (seenDevice != serialDevices.end()) {
                linePlace.fail(lineValue["serial"]["device"],
                               "\"serial\": \"device\": " + line.serial.device +
                                   " is already the device of line \"" + seenDevice->second +
                                   "\"; one serial device serves one line");
            }
            serialDevices[device] = lineName;
        } else {
            line.kind = LineKind::Tcp;
            line.tcp = readTcp(lineValue["tcp"], linePlace);
        }
        // Timeouts range from 10 to 60000 ms, 500 when "timeoutMs" is absent.
        line.timeoutMs = static_cast<int>(linePlace.wholeNumber(lineValue, "timeoutMs", 10, 60000, 500));
        // This runs after the line's kind and serial or tcp settings are known, which the pause
        // defaults and checks depend on.
        readPauses(lineValue, linePlace, line);
        line.retries = static_cast<int>(
            linePlace.wholeNumber(lineValue, "retries", 0, kMostRetries, kDefaultRetries));

        const Json::Value& units = lineValue["units"];
        if (!units.isArray() || units.empty()) {
            linePlace.fail(units.isNull() ? lineValue : units,
                           "\"units\" must be a list of at least one unit");
        }
        // Slave addresses only need to be unique within one line, so this map starts empty for
        // each line.
        std::map<int, std::string> slaves;
        for (Json::ArrayIndex u = 0; u < units.size(); ++u) {
            const Place unitPlace{locator, linePlace.where + ", unit " + std::to_string(u + 1)};
            UnitLayout unit = readUnit(units[u], unitPlace, directory, interval);
            if (unit.name.empty()) {
                // This default matches the one that SiteConsole's label() leaves out, so an
                // unnamed unit prints as just "unit 7".
                unit.name = "unit " + std::to_string(unit.dataId);
            }
            const auto seenId = dataIds.find(unit.dataId);
            if (seenId != dataIds.end()) {
                unitPlace.fail(units[u]["dataId"],
                               "data ID " + std::to_string(unit.dataId) + " is already used by " +
                                   seenId->second + "; each unit needs its own data ID");
            }
            // The first place a data ID is seen is kept, for example "line \"a\", unit 2", so a
            // later clash names it.
            dataIds[unit.dataId] = unitPlace.where;
            const auto seenSlave = slaves.find(unit.slave);
            if (seenSlave != slaves.end()) {
                unitPlace.fail(units[u].isMember("slave") ? units[u]["slave"] : units[u],
                               "slave address " + std::to_string(unit.slave) +
                                   " is already used on this line by " + seenSlave->second +
                                   "; units on one line need different slave addresses");
            }
            slaves[unit.slave] = "unit " + std::to_string(u + 1);
            if (line.kind == LineKind::Tcp) {
                // The key is the host text as written, the port and the slave, and it is checked
                // across all TCP lines: two lines to one gateway and port may not poll the same
                // slave.
                const auto gatewaySlave = std::make_tuple(line.tcp.host, line.tcp.port, unit.slave);
                const auto seenUnit = tcpUnits.find(gatewaySlave);
                if (seenUnit != tcpUnits.end()) {
                    unitPlace.fail(units[u].isMember("slave") ? units[u]["slave"] : units[u],
                                   "\"slave\": slave address " + std::to_string(unit.slave) +
                                       " at " + line.tcp.host + ":" + std::to_string(line.tcp.port) +
                                       " is already polled by " + seenUnit->second +
                                       "; a unit is polled by one line");
                }
                tcpUnits[gatewaySlave] = unitPlace.where;
            }
            line.units.push_back(std::move(unit));
        }
        site.lines.push_back(std::move(line));
    }
    return site;
}
