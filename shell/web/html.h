// The web console's one HTML-escaping helper, through which every value shown in a page goes.
#pragma once

#include <string>

// text as HTML character data or a quoted attribute value: & < > " ' are written as entities and
// control bytes other than tab and newline as U+FFFD, so that no name can become markup.
std::string escapeHtml(const std::string& text);
