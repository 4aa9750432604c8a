// The unit JSON document of named signals: rendered once per completed poll
// cycle, under dataMutex_, from the record as that completion left it.

#include "device/quorlax.h"
#include "report/UnitDocument.h"

void quorlax::GenJsonData()
{
    std::lock_guard<std::mutex> lock(dataMutex_);
    // Completions are counted rather than compared by time: the completion
    // time has one-second resolution, and two cycles within one second must
    // both be rendered.
    if (completionCount_ == renderedCompletion_) {
        return;
    }
    renderedCompletion_ = completionCount_;
    lastJsonTime_ = lastUpdateTime_;
    renderUnitDocument(completedRecord_, jsonData_);
}
