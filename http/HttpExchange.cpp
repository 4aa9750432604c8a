/*
 * Builds the JSON error answers the routes share and gives each status code its reason phrase for
 * the status line.
 */
#include "http/HttpExchange.h"

#include "site/UnitPayloads.h"

#include <json/value.h>

HttpResponse jsonError(int status, const std::string& message)
{
    Json::Value error(Json::objectValue);
    error["status"] = status;
    error["message"] = message;
    Json::Value body(Json::objectValue);
    body["error"] = error;
    HttpResponse response;
    // The status goes both into the body and onto the response, so one value sets both.
    response.status = status;
    response.body = jsonText(body);
    return response;
}

const char* statusText(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 409: return "Conflict";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Codes not listed fall back by whether they are below 500: 418 gives Bad Request and 502
    // gives Internal Server Error.
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
    }
}
