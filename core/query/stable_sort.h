// A stable merge sort that needs nothing of its comparison but a yes/no
// answer for two elements: even an inconsistent one (not a strict weak
// ordering) cannot make it lose, repeat or run past an element, so the
// result is always a permutation of the input. With a consistent
// comparison the result is the stable order.
#ifndef VELMO_CORE_QUERY_STABLE_SORT_H_
#define VELMO_CORE_QUERY_STABLE_SORT_H_

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace velmo {

// Sorts `items` by `less` (a strictly before b when less(a, b)): insertion
// sort of short runs, then bottom-up merges through one buffer. Equal items
// keep their order.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
  constexpr size_t kRun = 16;
  const size_t n = items.size();
  if (n < 2) return;

  // Each step moves one element left past elements it is less than; the
  // scan stops at the run's start whatever the comparison says.
  for (size_t start = 0; start < n; start += kRun) {
    size_t end = std::min(start + kRun, n);
    for (size_t i = start + 1; i < end; ++i) {
      T x = std::move(items[i]);
      size_t j = i;
      for (; j > start && less(x, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(x);
    }
  }
  if (n <= kRun) return;

  // Every merge step takes exactly one element from one of the two runs:
  // the right one only when it is less than the left one.
  std::vector<T> buffer(n);
  std::vector<T>* src = &items;
  std::vector<T>* dst = &buffer;
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (less((*src)[j], (*src)[i])) (*dst)[k++] = std::move((*src)[j++]);
        else (*dst)[k++] = std::move((*src)[i++]);
      }
      while (i < mid) (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi) (*dst)[k++] = std::move((*src)[j++]);
    }
    std::swap(src, dst);
  }
  if (src != &items) items = std::move(*src);
}

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_STABLE_SORT_H_
