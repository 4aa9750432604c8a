#pragma once
// Turns stored records into the device's own document: a device of the
// plug-in, bound to a controller that does nothing, is handed each record
// through LoadFromCache and asked for code 801. So what is exported can
// never disagree with what the live controller showed. That device's own
// diagnostic lines are dropped: they tell nothing about the units.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class LoadedPlugin;
class SMDController;
class SPModbus;

class RecordDecoder {
public:
    explicit RecordDecoder(const LoadedPlugin& plugin);
    ~RecordDecoder();

    // The document text of the record, with the time it was stored with
    // (`completedAt`, as the history keeps it beside the record). Empty
    // when the device refuses the record (wrong length).
    std::string document(const std::vector<unsigned char>& record,
                         std::chrono::system_clock::time_point completedAt);

private:
    std::shared_ptr<SMDController> controller_;
    std::unique_ptr<SPModbus> device_;
};
