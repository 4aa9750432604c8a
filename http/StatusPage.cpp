/*
 * Answers with the embedded status page as UTF-8 HTML, copying kStatusPageHtml by its stated size,
 * so NUL bytes survive.
 */
#include "http/StatusPage.h"

#include <cstddef>

extern const char kStatusPageHtml[];
extern const std::size_t kStatusPageHtml_size;

HttpResponse statusPage()
{
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body.assign(kStatusPageHtml, kStatusPageHtml_size);
    return response;
}
