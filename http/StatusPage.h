#pragma once
// GET /: the status page (http/status_page.html), built into the program so
// the controller serves it with no file beside it.

#include "http/HttpExchange.h"

HttpResponse statusPage();
