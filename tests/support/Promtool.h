#pragma once
#include <string>

// Checks a document in the Prometheus text format with Debian's promtool ("promtool check
// metrics": the format's parser and its naming lint). Returns what is wrong, with promtool's
// own words and exit status; empty when the document is clean.
std::string PromtoolProblems(const std::string &text);
