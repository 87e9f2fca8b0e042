#include "base/TVorliskRegExpr.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <unordered_map>

namespace {

constexpr uint32_t MATCH_LIMIT = 1000000;
constexpr uint32_t DEPTH_LIMIT = 10000;

// Owns one compiled expression; the cache frees them at program end.
struct Compiled {
  pcre2_code *code = nullptr;
  Compiled() = default;
  Compiled(const Compiled &) = delete;
  Compiled &operator=(const Compiled &) = delete;
  ~Compiled() { pcre2_code_free(code); }
};

// A compiled expression for one match: borrowed from the cache, or owned when the cache
// is full and freed after the match.
struct CodeRef {
  pcre2_code *code = nullptr;
  bool owned = false;
  CodeRef() = default;
  CodeRef(const CodeRef &) = delete;
  CodeRef &operator=(const CodeRef &) = delete;
  ~CodeRef() {
    if (owned) pcre2_code_free(code);
  }
};

// Compiled expressions are few (a handful of fixed patterns) and kept for the run; past
// the cache's bound an expression is compiled for its match alone.
void CompileCached(const std::string &expression, CodeRef &ref) {
  static std::mutex mutex;
  static std::unordered_map<std::string, Compiled> cache;
  std::lock_guard g{mutex};
  auto it = cache.find(expression);
  if (it != cache.end()) {
    ref.code = it->second.code;
    return;
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  // "$" matches at the very end only: PCRE2 would also let it match before a final line
  // feed, and a request path or command with one appended would pass as a whole match.
  ref.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                           PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &err, &offset, nullptr);
  if (cache.size() < 256)
    cache[expression].code = ref.code;
  else
    ref.owned = true;
}

}  // namespace

bool TRegExpr::Exec() noexcept {
  groups.clear();
  try {
    CodeRef ref;
    CompileCached(Expression, ref);
    pcre2_code *code = ref.code;
    if (!code) return false;
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(code, nullptr);
    pcre2_match_context *mc = pcre2_match_context_create(nullptr);
    if (!md || !mc) {
      pcre2_match_data_free(md);
      pcre2_match_context_free(mc);
      return false;
    }
    pcre2_set_match_limit(mc, MATCH_LIMIT);
    pcre2_set_depth_limit(mc, DEPTH_LIMIT);
    int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(InputString.data()), InputString.size(), 0, 0, md, mc);
    if (rc > 0) {
      PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
      uint32_t count = pcre2_get_ovector_count(md);
      for (uint32_t i = 0; i < count; i++) {
        if (ov[2 * i] == PCRE2_UNSET)
          groups.emplace_back();
        else
          groups.emplace_back(InputString.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    pcre2_match_data_free(md);
    pcre2_match_context_free(mc);
    return rc > 0;
  } catch (...) {
    groups.clear();
    return false;
  }
}

std::string TRegExpr::Group(size_t n) const { return n < groups.size() ? groups[n] : std::string(); }

bool TVorliskRegExpr::Match(const std::string &expression) noexcept {
  try {
    Expression = expression;
  } catch (...) {
    return false;
  }
  return Exec();
}

bool TVorliskRegExpr::Match(const std::string &expression, const std::string &input) noexcept {
  try {
    Expression = expression;
    InputString = input;
  } catch (...) {
    return false;
  }
  return Exec();
}
