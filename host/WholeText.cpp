#include "host/WholeText.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace {

// Standard output and standard error are often one terminal or one file: a
// single lock for every descriptor keeps their lines apart too.
std::mutex& writingMutex()
{
    static std::mutex writing;
    return writing;
}

}  // namespace

void writeWholeText(int fd, const char* data, std::size_t size)
{
    const std::lock_guard<std::mutex> lock(writingMutex());
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void writeWhole(std::ostream& out, const std::string& text)
{
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}
