/*
 * Reads JSON with jsoncpp's default reader, ignoring parse's result and error text, and returns
 * the document built.
 */
#include "site/JsonText.h"

#include <json/reader.h>

#include <memory>

Json::Value parseJsonText(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value document;
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &document, &errors);
    return document;
}
