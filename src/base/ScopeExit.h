#pragma once
#include <utility>

// Runs a function when the scope ends: ScopeExit free_opts{[&]{ av_dict_free(&opts); }};
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F _f) : f(std::move(_f)) {}
  ~ScopeExit() { f(); }
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;

 private:
  F f;
};
