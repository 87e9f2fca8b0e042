#pragma once
#include <string>
#include <vector>

// The regular-expression engine (PCRE2): case-sensitive, first match, "." matching line
// breaks too, "$" matching only at the very end of the input (never before a final line
// feed), lazy repetition, with match and depth limits so that untrusted text (stream
// metadata, request paths) cannot make a match run away.
class TRegExpr {
 public:
  std::string Expression;
  std::string InputString;

  TRegExpr() = default;
  virtual ~TRegExpr() = default;
  TRegExpr(const TRegExpr &) = delete;
  TRegExpr &operator=(const TRegExpr &) = delete;

  // Matches Expression against InputString; fills the groups on success. An invalid
  // expression or a match that hits the limits counts as no match. Never throws.
  bool Exec() noexcept;
  // Group n of the last successful match (0 = the whole match); empty when it did not take part.
  std::string Group(size_t n) const;
  size_t GroupCount() const noexcept { return groups.size(); }

 private:
  std::vector<std::string> groups;
};

// The program's expression class: sets the expression (and the input) and executes it.
class TVorliskRegExpr : public TRegExpr {
 public:
  bool Match(const std::string &expression) noexcept;
  bool Match(const std::string &expression, const std::string &input) noexcept;
};
