#pragma once
// The sink's configuration file: the database, and per broker the sites
// whose readings and events it carries.
//
//   {"database": "host=db.example dbname=quorlax user=ingest",
//    "clientId": "quorlax-ingest", "keepAlive": 30, "batch": 500,
//    "brokers": [{"url": "mqtt://broker.example:1883", "user": "ingest",
//                 "passwordFile": "broker-password.txt",
//                 "subscribe": ["quorlax/+"],
//                 "sites": [{"name": "room-2", "baseTopic": "quorlax/room-2"}]}]}

#include "ingest/BrokerConnection.h"
#include "wire/HostError.h"

#include <map>
#include <string>
#include <vector>

struct IngestBroker {
    BrokerEndpoint endpoint;
    std::string user;
    std::string password;
    // Base topic -> site name.
    std::map<std::string, std::string> sites;
    // What is subscribed to: base topics (each site's, and the patterns of
    // "subscribe", whose sites not listed are refused and kept aside).
    std::vector<std::string> basePatterns;
};

struct IngestSettings {
    std::string path;
    std::string database;  // a libpq connection string
    std::string clientId = "quorlax-ingest";
    int keepAliveSeconds = 30;
    int batch = 500;  // messages committed together, at most
    std::vector<IngestBroker> brokers;
};

// Reads the file at `path`. Throws InputError naming the file, its line and
// the member ("ingest.json:7: brokers[0].url: ...").
IngestSettings readIngestSettings(const std::string& path);

// The topic filters of `broker`: for each base, its units' readings and events.
std::vector<std::string> ingestFilters(const IngestBroker& broker);
