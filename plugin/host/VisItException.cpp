/*
 * Implements the exception classes: the root stores the message, type and location, and the
 * derived classes build on its message.
 */
#include "VisItException.hpp"

#include "DatabaseException.hpp"
#include "DebugStream.hpp"
#include "InvalidVariableException.hpp"

VisItException::VisItException() = default;

VisItException::VisItException(const std::string &message) : message_(message) {}

VisItException::~VisItException() = default;

void VisItException::SetThrowLocation(int line, const char *filename)
{
    line_ = line;
    // A null name becomes an empty string, since a std::string cannot be assigned from a null
    // pointer.
    filename_ = filename ? filename : "";
}

void VisItException::Log() const
{
    if (debug1_real.good())
        debug1_real << "Exception: (" << type_ << ") " << filename_ << ", line " << line_
                    << ": " << message_ << '\n';
}

DatabaseException::~DatabaseException() = default;

// For the name p the message reads: the variable "p" is not offered by this database. The bare
// name is kept as well for GetVarName.
InvalidVariableException::InvalidVariableException(const std::string &varname)
    : DatabaseException("the variable \"" + varname + "\" is not offered by this database"),
      varname_(varname)
{
}

InvalidVariableException::~InvalidVariableException() = default;
