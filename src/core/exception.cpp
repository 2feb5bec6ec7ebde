// Anchors the exception's vtable and type information in the library.
#include "exception.h"

namespace zantdaemon {

Exception::Exception(std::string const& message, ExceptionType type) : type_(type), message_(message) {}

Exception::~Exception() = default;

}  // namespace zantdaemon
