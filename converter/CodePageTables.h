#pragma once

#include "CodePage.h"

#include <span>

namespace quarnel {

// Defined in the generated codepage_tables.cpp. Pages are sorted by number, locales by name.
extern const std::span<const AnsiCodePage> ansiCodePages;
extern const std::span<const OemCodePage> oemCodePages;
extern const std::span<const LocaleCodePages> localeCodePages;

} // namespace quarnel
