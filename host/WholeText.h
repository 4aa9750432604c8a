#pragma once
// Output that threads share, written so that each piece of text reaches its
// file whole: never cut into by a line another thread writes, on the same
// descriptor or another one pointed at the same file.

#include <cstddef>
#include <ostream>
#include <sstream>
#include <string>

// One write after another for the whole process, looping until `size`
// bytes are out (a reader that went away takes the rest unread).
void writeWholeText(int fd, const char* data, std::size_t size);

// `text` with one unformatted write and a flush: the stream's format state
// (width, flags) is left untouched, so threads may share the stream.
void writeWhole(std::ostream& out, const std::string& text);

// Assembles text for a stream that threads share, and writes it whole
// (see writeWhole) at the end of the statement:
//     WholeText(out) << "unit " << id << ": connected again\n";
class WholeText {
public:
    explicit WholeText(std::ostream& out) : out_(out) {}
    ~WholeText() { writeWhole(out_, text_.str()); }
    WholeText(const WholeText&) = delete;
    WholeText& operator=(const WholeText&) = delete;

    template <typename Value>
    WholeText& operator<<(const Value& value)
    {
        text_ << value;
        return *this;
    }
    // std::endl and the like act on the text being assembled.
    WholeText& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        manipulator(text_);
        return *this;
    }

private:
    std::ostream& out_;
    std::ostringstream text_;
};
