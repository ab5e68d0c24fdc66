// System errors in the lowercase wording the rest of the system matches on
// ("connection refused", "i/o timeout", "network is unreachable", "EOF", ...).
// The user helper's plain-language table keys on these phrases, so every socket,
// HTTP and file layer produces its errors through here rather than strerror().
#pragma once

#include <string>

#include "common/result.h"

namespace velor {

// The fixed phrases other code compares against.
inline constexpr const char* kEOF = "EOF";
inline constexpr const char* kUnexpectedEOF = "unexpected EOF";
inline constexpr const char* kIOTimeout = "i/o timeout";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";
inline constexpr const char* kCanceled = "context canceled";

// Lowercase text for an errno value, e.g. ECONNREFUSED -> "connection refused".
std::string errnoText(int err);

// The Russian description of an errno value, for texts a person reads
// (ENOENT -> "нет такого файла или папки"). Values the file and folder paths
// of the application and the user helper can meet are in the table; any other
// gives the C library's own text.
std::string errnoDescription(int err);
// An error as a person reads it: the description of its code when it has
// one, else its own text.
std::string describeError(const Error& e);

// "op path: text", the form file errors take ("open /x/y: no such file or directory").
Error sysError(const std::string& op, const std::string& subject, int err);
// "op: text" with no subject.
Error sysError(const std::string& op, int err);
// Same, taking errno.
inline Error lastSysError(const std::string& op, const std::string& subject) { return sysError(op, subject, errno); }

// Prefix an error's text ("context: text"), keeping its code and detail.
Error wrap(const std::string& context, const Error& e);

// Timeouts and cancellations keep their kind through every layer: the text says
// what ran out, the code says which kind it was.
Error timeoutError(std::string message);   // code ETIMEDOUT
Error canceledError(std::string message);  // code ECANCELED
inline bool isTimeout(const Error& e) { return e.code == ETIMEDOUT; }
inline bool isCanceled(const Error& e) { return e.code == ECANCELED; }

// The detail of type D an error carries, or null.
template <class D>
const D* errorDetail(const Error& e) {
    return dynamic_cast<const D*>(e.detail.get());
}

// Signal names as journals write them: SIGINT -> "interrupt", SIGTERM -> "terminated".
std::string signalName(int sig);

}  // namespace velor
