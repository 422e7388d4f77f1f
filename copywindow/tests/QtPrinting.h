// Readable test failure output for Qt strings.
#pragma once

#include <ostream>

#include <QString>

inline void PrintTo(const QString& AText, std::ostream* AStream) { *AStream << '"' << AText.toStdString() << '"'; }
