// The service's own exception class and the small helpers its error reports share.
#pragma once

#include <string>

#include "rtl/exceptions.h"

namespace orva::calendar {

// Constructing one reports it: event 50 (location and message) and a level-2 trace line. The
// callers construct it to have the report written and then return a failure or pass on the error
// they caught; they do not raise it. A handler that meets one passes it on unchanged.
class WCException : public rtl::Exception {
 public:
  explicit WCException(const std::string& Message);
  const char* ClassName() const override { return "WCException"; }
};

// The place an error report names: always the text "GetStackAddress".
std::string GetStackAddress();

// "True" or "False", for traces.
std::string BoolText(bool Value);

// The exception report of every reporting handler: one trace entry at the level equal to the
// current TraceDetailness (none at 0 or above 3): "Exception! ", the message, CR LF, TAB, the
// reporting class, " at " and GetStackAddress, then the handler's own lines for levels 2 and 3,
// each beginning with CR LF and TAB (their request and response texts already masked).
void ReportException(const std::string& Message, const std::string& Reporter,
                     const std::string& Level2Lines, const std::string& Level3Lines);

}  // namespace orva::calendar
