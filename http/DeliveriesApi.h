#pragma once
// GET /api/deliveries: how the outlets' deliveries to their own receivers
// stand (the webhooks): {"receivers":[{"outlet","receiver","delivered",
// "retries","waiting","dropped","lastError","lastSuccess"}]}, empty when
// the run has none.

#include "http/HttpExchange.h"
#include "site/ReceiverDelivery.h"

#include <vector>

HttpResponse deliveryList(const std::vector<ReceiverDelivery>& deliveries);
