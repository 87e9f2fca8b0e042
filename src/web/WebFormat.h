#pragma once
#include <string>

#include "web/WebRequest.h"

// Percent-decodes text: "+" as a blank when plus_is_blank, then each %XX escape as the byte
// XX. An invalid escape stays as it stands unless strict, which makes the result false.
bool PercentDecode(const std::string &text, bool plus_is_blank, bool strict, std::string &out);
// Name=value pairs of a query string or form-encoded body: split at every "&", "+" and %XX
// decoded, then split at the first "="; empty pieces are skipped.
WebParams ParseParams(const std::string &text);
// The handler's fallback for a body the server did not parse: split at every "&", names as
// they stand, values ("+" and %XX) decoded.
WebParams ParseRawBody(const std::string &body);
// The value of the first pair named name, compared without (ignore_case) or with case; "" without one.
std::string ParamValue(const WebParams &params, const std::string &name, bool ignore_case);

// "yyyy-mm-dd" of a text beginning "\d+-\d+-\d+" (no range check), else "".
std::string NormalizeDate(const std::string &text);
// mm/dd/yyyy hh:nn:ss of a date-time, rounded to the millisecond, milliseconds dropped.
std::string FormatUsTime(double dt);
// yyyy-mm-ddThh:nn:ss likewise.
std::string FormatIsoTime(double dt);
// A decimal 32-bit integer of digits; throws std::runtime_error "'%s' is not a valid integer
// value" for anything else (a number too large among them).
int StrToInt(const std::string &text);
