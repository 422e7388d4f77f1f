// Readable test failure output for Qt strings.
#pragma once

#include <QString>
#include <ostream>

inline void PrintTo(const QString& AText, std::ostream* AStream) { *AStream << '"' << AText.toStdString() << '"'; }
