#pragma once

#include <type_traits>
#include <utility>

namespace tovu::stems {

// The index of the separation among the caller's pipeline stages.
inline constexpr int kSeparateStage = 1;

// A borrowed reference to the caller's progress callback: (stage index,
// fraction 0.0 to 1.0) -> whether to go on. It is called through the
// reference, so a callback that keeps state sees every call; it must outlive
// the call it is passed to.
class StageProgress {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, StageProgress> &&
           std::is_invocable_r_v<bool, F&, int, double>)
      StageProgress(F&& callback)  // NOLINT: converts like a function reference
      : target_(const_cast<void*>(static_cast<const void*>(&callback))),
        call_([](void* target, int stage, double fraction) {
          return static_cast<bool>(
              (*static_cast<std::remove_reference_t<F>*>(target))(stage, fraction));
        }) {}

  bool operator()(int stage, double fraction) const { return call_(target_, stage, fraction); }

 private:
  void* target_;
  bool (*call_)(void*, int, double);
};

}  // namespace tovu::stems
