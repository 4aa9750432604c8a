/*
 * Renders one ReceiverDelivery two ways, as a JSON object and as an indented text row that ends in
 * a newline. Both treat a lastSuccess at the clock's epoch as never delivered.
 */
#include "site/ReceiverDelivery.h"

#include "site/TimeText.h"

#include <sstream>

namespace {

// A default-constructed lastSuccess counts zero ticks since the epoch, which is how a receiver
// with no success yet is marked.
bool everDelivered(const ReceiverDelivery& delivery)
{
    return delivery.lastSuccess.time_since_epoch().count() != 0;
}

}  // namespace

Json::Value receiverDeliveryJson(const ReceiverDelivery& delivery)
{
    Json::Value value(Json::objectValue);
    value["outlet"] = delivery.outlet;
    value["receiver"] = delivery.receiver;
    value["delivered"] = Json::Int64(delivery.delivered);
    value["retries"] = Json::Int64(delivery.retries);
    value["waiting"] = Json::Int64(delivery.waiting);
    value["dropped"] = Json::Int64(delivery.dropped);
    value["lastError"] = delivery.lastError;
    // A receiver never delivered to gives JSON null rather than an epoch timestamp.
    value["lastSuccess"] =
        everDelivered(delivery) ? Json::Value(isoTimeText(delivery.lastSuccess)) : Json::Value();
    return value;
}

std::string receiverDeliveryLine(const ReceiverDelivery& delivery)
{
    std::ostringstream line;
    line << "  " << delivery.outlet << " " << delivery.receiver << " delivered "
         << delivery.delivered << ", retries " << delivery.retries << ", " << delivery.waiting
         << " waiting, " << delivery.dropped << " dropped; last success "
         << (everDelivered(delivery) ? isoTimeText(delivery.lastSuccess) : "never");
    // An empty lastError means the last attempt succeeded, so the row then ends at the success
    // time.
    if (!delivery.lastError.empty()) {
        line << "; last error: " << delivery.lastError;
    }
    line << "\n";
    return line.str();
}
