#pragma once
// A real PostgreSQL server for one test: a cluster made by initdb in the
// test's scratch directory, listening on a free loopback port (and a socket
// in that directory), stopped and started again on the same port when a
// test wants the database gone for a while. As root it runs as the
// "postgres" user the Debian package makes, as the server refuses root.

#include <string>
#include <vector>

class PostgresProcess {
public:
    // `durable`: every commit flushed to disk, as in production; off for
    // the tests, whose data need not outlive a power cut.
    explicit PostgresProcess(const std::string& directory, bool durable = false);
    ~PostgresProcess();
    PostgresProcess(const PostgresProcess&) = delete;
    PostgresProcess& operator=(const PostgresProcess&) = delete;

    int port() const { return port_; }
    // A libpq connection string to the database "quorlax".
    std::string connection() const;
    void start();
    // A fast shutdown: connections are broken.
    void stop();

private:
    std::string run(const std::vector<std::string>& arguments) const;

    std::string data_;
    std::string log_;
    int port_ = 0;
    bool running_ = false;
    bool durable_ = false;
};

// The binaries of the installed PostgreSQL (/usr/lib/postgresql/N/bin).
std::string postgresBin();
