// The model's texts (UTF-8) as Qt's strings.
#pragma once

#include <QString>

#include <string>

namespace velor::app {

inline QString u8(const char* s) { return QString::fromUtf8(s); }
inline QString u8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace velor::app
