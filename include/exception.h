// The library's exception: thrown only by constructors (of the dispatcher, its threads and the workers)
// and the pool factory: while setting up, and when a pool that grows makes a new worker (a pthread mutex
// that cannot be initialised). Catch by ExceptionTempl<Exception, type> to select by kind; GetMessage()
// holds the text.
// what() is deliberately not overridden: it answers the standard library's generic text.
#ifndef ZANTDAEMON_EXCEPTION_H
#define ZANTDAEMON_EXCEPTION_H

#include <cstdint>
#include <exception>
#include <string>

#include "export.h"

namespace zantdaemon {

class ZANTDAEMON_API Exception : public std::exception {
 public:
  enum ExceptionType : std::int32_t {
    InvalidArgument = 0,  // a request or setting the library cannot serve (an unsupported worker mode)
    SystemError = 1,      // a system object that could not be initialised (a pthread mutex or condition)
  };

  Exception(std::string const& message, ExceptionType type);
  ~Exception() override;

  std::string const& GetMessage() const { return message_; }
  ExceptionType GetType() const { return type_; }

 private:
  ExceptionType type_;
  std::string message_;
};

// Shorthands so that catch sites read ExceptionTempl<Exception, InvalidArgument>.
constexpr Exception::ExceptionType InvalidArgument = Exception::InvalidArgument;
constexpr Exception::ExceptionType SystemError = Exception::SystemError;

// One exception class per kind; adds nothing but the fixed type.
template <typename Base, Exception::ExceptionType Type>
class ZANTDAEMON_API ExceptionTempl : public Base {
 public:
  explicit ExceptionTempl(std::string const& message) : Base(message, Type) {}
};

using InvalidArgumentException = ExceptionTempl<Exception, InvalidArgument>;
using SystemErrorException = ExceptionTempl<Exception, SystemError>;

}  // namespace zantdaemon

#endif  // ZANTDAEMON_EXCEPTION_H
