/*
 * Wraps a libmosquitto client that connects, reconnects with growing delays and passes broker
 * events to the Handlers given at construction. The constructor sets up the handle with MQTT 5,
 * credentials and TLS, and registers static callbacks that receive this object as user data. start
 * sets a retained QoS 1 will and launches one network thread running run. run drives the
 * connection through mosquitto_loop until stop sets stopping_ and wakes the wait. The callbacks
 * run on that thread while publish and subscribe may be called from others. connected_, answered_
 * and failures_ are shared between run and the callbacks so that each disconnect or silent failure
 * is reported once.
 */
#include "mqtt/MqttClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>

namespace {

void initialiseLibraryOnce()
{
    static std::once_flag once;
    // mosquitto_lib_init runs once per process, however many clients are made.
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A key file with a pass phrase would make OpenSSL ask on the terminal; a
// controller running as a service has none, so the key is refused instead.
int noPassPhrase(char*, int, int, void*) { return 0; }

std::string errorText(int code) { return mosquitto_strerror(code); }

}  // namespace

MqttClient::MqttClient(const MqttSettings& settings, Handlers handlers)
    : settings_(settings), handlers_(std::move(handlers))
{
    initialiseLibraryOnce();
    // `true` asks for a clean start. `this` becomes the user data that each static callback casts
    // back to the client.
    handle_ = mosquitto_new(settings_.clientId.c_str(), true, this);
    if (handle_ == nullptr) {
        throw MqttSettingsError("mqtt: cannot make a client (out of memory or a bad client ID \"" +
                                settings_.clientId + "\")");
    }
    // MQTT 5, for its subscription option "retain as published": with 3.1.1
    // a broker clears the retain mark of a message delivered live, so a
    // retained command published while connected could not be told apart.
    mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(handle_, onConnect);
    mosquitto_disconnect_callback_set(handle_, onDisconnect);
    mosquitto_publish_callback_set(handle_, onPublish);
    mosquitto_message_callback_set(handle_, onMessage);
    mosquitto_log_callback_set(handle_, onLog);
    // Other threads publish while this client's own thread runs the loop.
    mosquitto_threaded_set(handle_, true);
    if (!settings_.user.empty()) {
        // An empty password passes null, so the broker gets a user name alone.
        mosquitto_username_pw_set(handle_, settings_.user.c_str(),
                                  settings_.password.empty() ? nullptr : settings_.password.c_str());
    }
    if (settings_.url.tls) {
        // Without caFile, the OS certificates are enabled and /etc/ssl/certs is given as the CA
        // directory.
        const char* caFile = settings_.caFile.empty() ? nullptr : settings_.caFile.c_str();
        if (caFile == nullptr) {
            mosquitto_int_option(handle_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        }
        const int code = mosquitto_tls_set(
            handle_, caFile, caFile == nullptr ? "/etc/ssl/certs" : nullptr,
            settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
            settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), noPassPhrase);
        if (code != MOSQ_ERR_SUCCESS) {
            // A constructor that throws gets no destructor call, so the handle is destroyed here.
            mosquitto_destroy(handle_);
            throw MqttSettingsError("mqtt: the TLS files were refused (" + errorText(code) +
                                    "); check caFile, certFile and keyFile");
        }
        if (!settings_.verifyServer) {
            // Turns off certificate checking and the host-name check, so any server certificate is
            // accepted.
            mosquitto_tls_opts_set(handle_, 0, nullptr, nullptr);
            mosquitto_tls_insecure_set(handle_, true);
        }
    }
}

MqttClient::~MqttClient()
{
    // The network thread must be joined before the handle it uses is destroyed.
    stop();
    mosquitto_destroy(handle_);
}

void MqttClient::start(const std::string& willTopic, const std::string& willPayload)
{
    // The will is QoS 1 and retained, and it is set before the thread starts connecting because a
    // will is sent in CONNECT.
    mosquitto_will_set(handle_, willTopic.c_str(), static_cast<int>(willPayload.size()),
                       willPayload.data(), 1, true);
    network_ = std::thread([this] { run(); });
}

// The first attempt connects with the configured host, port and keep-alive; later attempts
// reconnect with the same values. answered_ is cleared at each attempt, so only an attempt the
// broker never answered is reported as "cannot connect".
void MqttClient::run()
{
    bool first = true;
    while (!stopping_) {
        int code = first ? mosquitto_connect_async(handle_, settings_.url.host.c_str(),
                                                   settings_.url.port, settings_.keepAliveSeconds)
                         : mosquitto_reconnect_async(handle_);
        first = false;
        answered_ = false;
        if (code != MOSQ_ERR_SUCCESS) {
            if (handlers_.libraryError) {
                handlers_.libraryError(
                    "cannot connect to " + settings_.url.text() + ": " +
                    (code == MOSQ_ERR_ERRNO ? std::string("refused or unreachable")
                                            : errorText(code)));
            }
        } else {
            while (!stopping_ && code == MOSQ_ERR_SUCCESS) {
                // Each loop call waits at most 200 ms, which bounds how long stop waits for this
                // loop to see stopping_. A non-success code ends the connection's loop.
                code = mosquitto_loop(handle_, 200, 1);
            }
            // A broker that is down or not listening answers nothing: say why
            // (the publisher says it once per outage).
            const int error = errno;
            if (!stopping_ && !answered_ && handlers_.libraryError) {
                handlers_.libraryError("cannot connect to " + settings_.url.text() + ": " +
                                       (code == MOSQ_ERR_ERRNO ? std::strerror(error)
                                                               : errorText(code)));
            }
        }
        // The exchange reports the loss only if onDisconnect has not already reported it for this
        // connection.
        if (connected_.exchange(false) && handlers_.disconnected) {
            handlers_.disconnected(code == MOSQ_ERR_SUCCESS ? "disconnected" : errorText(code));
        }
        if (!stopping_ && !waitBeforeRetry()) {
            break;
        }
    }
    // A clean goodbye, so the broker does not publish the will.
    if (mosquitto_disconnect(handle_) == MOSQ_ERR_SUCCESS) {
        for (int turn = 0; turn < 10 && mosquitto_loop(handle_, 50, 1) == MOSQ_ERR_SUCCESS; ++turn) {
        }
    }
}

// The delay doubles with each failure: 1, 2, 4, 8 seconds and so on, capped by
// reconnectMaxSeconds. The shift stops at 12 (4096 s), so 1 << shift cannot overflow. onConnect
// resets failures_, so the first retry after a lost connection waits 1 s. Returns false when stop
// was called during the wait.
bool MqttClient::waitBeforeRetry()
{
    const int shift = std::min(failures_, 12);
    ++failures_;
    const int seconds = std::min(1 << shift, settings_.reconnectMaxSeconds);
    std::unique_lock<std::mutex> lock(waitMutex_);
    return !wake_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_.load(); });
}

int MqttClient::publish(const std::string& topic, const std::string& payload, bool retain)
{
    // Returns the library's message ID, which onPublish later passes to `acknowledged` when QoS 1
    // completes, or -1 when the library refuses the publish.
    int messageId = -1;
    const int code = mosquitto_publish(handle_, &messageId, topic.c_str(),
                                       static_cast<int>(payload.size()), payload.data(), 1, retain);
    return code == MOSQ_ERR_SUCCESS ? messageId : -1;
}

bool MqttClient::subscribe(const std::string& pattern)
{
    // Retain-as-published keeps the retained flag on messages delivered live, which the `message`
    // handler receives as its third argument.
    return mosquitto_subscribe_v5(handle_, nullptr, pattern.c_str(), 1,
                                  MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr) == MOSQ_ERR_SUCCESS;
}

void MqttClient::stop()
{
    // Without a running thread there is nothing to stop, so a second call, or a call before start,
    // returns at once.
    if (!network_.joinable()) {
        return;
    }
    {
        // stopping_ is set under the wait mutex, so waitBeforeRetry's predicate cannot miss the
        // notify.
        std::lock_guard<std::mutex> lock(waitMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    network_.join();
}

void MqttClient::onConnect(mosquitto*, void* self, int code)
{
    auto& client = *static_cast<MqttClient*>(self);
    // Set for both acceptance and refusal, so run reports "cannot connect" only for silence.
    client.answered_ = true;
    if (code == 0) {
        // A successful connection resets the delay, so the next retry starts at 1 s again.
        client.failures_ = 0;
        client.connected_ = true;
        if (client.handlers_.connected) client.handlers_.connected();
    } else if (client.handlers_.refused) {
        client.handlers_.refused(mosquitto_reason_string(code));
    }
}

void MqttClient::onDisconnect(mosquitto*, void* self, int code)
{
    auto& client = *static_cast<MqttClient*>(self);
    // The same exchange as in run, so each connection's loss is reported once, by whichever side
    // sees it first.
    if (client.connected_.exchange(false) && client.handlers_.disconnected) {
        client.handlers_.disconnected(code == 0 ? "disconnected" : errorText(code));
    }
}

void MqttClient::onPublish(mosquitto*, void* self, int messageId)
{
    auto& client = *static_cast<MqttClient*>(self);
    if (client.handlers_.acknowledged) client.handlers_.acknowledged(messageId);
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto& client = *static_cast<MqttClient*>(self);
    if (client.handlers_.message) {
        // The payload is copied with its given length, since it need not end with a zero byte and
        // may contain zero bytes.
        client.handlers_.message(
            message->topic,
            std::string(static_cast<const char*>(message->payload),
                        static_cast<std::size_t>(message->payloadlen)),
            message->retain);
    }
}

void MqttClient::onLog(mosquitto*, void* self, int level, const char* line)
{
    auto& client = *static_cast<MqttClient*>(self);
    // Only error-level library log lines reach the handler; other levels are dropped.
    if (level == MOSQ_LOG_ERR && client.handlers_.libraryError) {
        client.handlers_.libraryError(line);
    }
}
