#pragma once
// A real mosquitto broker for one test: its own configuration in a scratch
// directory, listening on a free loopback port, stopped and started again
// on the same port when a test wants the broker gone for a while.

#include "ChildProcess.h"

#include <memory>
#include <string>

struct BrokerOptions {
    // TLS: the server's certificate and key (PEM); empty for plain MQTT.
    std::string certFile;
    std::string keyFile;
    // Users and passwords; empty: anonymous clients are let in.
    std::string user;
    std::string password;
    // Keeps sessions and retained messages across a restart.
    bool persistent = true;
    // 0: a free one.
    int port = 0;
    // More lines of mosquitto.conf ("max_queued_messages 0\n").
    std::string extraConfig;
};

class BrokerProcess {
public:
    BrokerProcess(const std::string& directory, BrokerOptions options = {});
    ~BrokerProcess();

    int port() const { return port_; }
    // mqtt://127.0.0.1:PORT or mqtts://...
    std::string url() const;
    void start();
    // Stops it, and gives what it logged.
    std::string stop();
    // Freezes it (SIGSTOP): connections stay open, nothing is answered.
    void pause();
    void resume();

private:
    std::string directory_;
    BrokerOptions options_;
    int port_ = 0;
    std::string configPath_;
    std::unique_ptr<BackgroundProgram> program_;
    std::string lastError_;
};

// The full path of a program in PATH, /usr/sbin or /usr/bin (mosquitto is
// in /usr/sbin, which a user's PATH may lack).
std::string programPath(const std::string& name);

// A loopback TCP port that nothing listened on a moment ago.
int freeLoopbackPort();
