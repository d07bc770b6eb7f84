// Root of the host's exceptions. A thrower sets the type text and the throw
// location, lets the exception log itself to the debug stream, then throws.
#pragma once

#include <exception>
#include <string>

class VisItException : public std::exception {
public:
    VisItException();
    explicit VisItException(const std::string &message);
    ~VisItException() override;

    void SetType(const std::string &type) { type_ = type; }
    void SetThrowLocation(int line, const char *filename);
    void Log() const;

    const std::string &GetExceptionType() const { return type_; }
    const std::string &Message() const { return message_; }
    const std::string &GetFilename() const { return filename_; }
    int GetLine() const { return line_; }
    const char *what() const noexcept override { return message_.c_str(); }

protected:
    std::string message_;

private:
    std::string type_ = "VisItException";
    std::string filename_;
    int line_ = -1;
};
