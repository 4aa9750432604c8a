/*
 * Builds the deliveries answer: each ReceiverDelivery becomes one entry of the "receivers" array,
 * in the order given, with the default 200 status.
 */
#include "http/DeliveriesApi.h"

#include "site/UnitPayloads.h"

HttpResponse deliveryList(const std::vector<ReceiverDelivery>& deliveries)
{
    Json::Value body(Json::objectValue);
    Json::Value& list = body["receivers"] = Json::Value(Json::arrayValue);
    for (const ReceiverDelivery& delivery : deliveries) {
        list.append(receiverDeliveryJson(delivery));
    }
    HttpResponse response;
    response.body = jsonText(body);
    return response;
}
