#pragma once
// Names from a site file as a terminal may show them: control characters
// (ESC, BEL, ...) and the marks that turn the direction of text around are
// written as \u{XXXX}, so a name cannot move the cursor, ring, recolour or
// reorder what the console shows. Everything else, other scripts included,
// stays as it is.

#include <string>

std::string printableText(const std::string& utf8);
