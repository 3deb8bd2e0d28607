// Ordering of Values for the Array module: the total order over values of mixed kinds
// (nil, bools, numbers, chars, strings, then every other kind), and sorts that stay within
// their arrays whatever the comparison answers (a comparison that is not transitive gives
// some permutation, never a read or write outside the items).
#pragma once

#include "runtime/native_api.h"

namespace tarvik {

// -1, 0 or 1: nil < bool < int and float (numerically, NaN after every number) < char <
// string (strcmp) < every other kind (by the language's < and >, found with one walk; 0
// without comparing once an error has been raised).
int sort_compare_values(Value a, Value b);
// The same order for two doubles: NaN after every number and equal to NaN; -0.0 == 0.0.
int sort_compare_floats(f64 a, f64 b);

// Sorts n Values in place by sort_compare_values. Immediate ints only are sorted as
// integers; anything else with a stable merge sort. False when the scratch space could not
// be allocated (error raised, items unchanged).
bool sort_values(Value* items, u32 n);
// Sorts n doubles by sort_compare_floats.
void sort_floats(f64* items, u32 n);

// A stable merge sort of n records by less(a, b); scratch holds n records. Memory safe for
// any less.
template <class T, class Less>
void merge_sort_by(T* items, u32 n, T* scratch, Less less) {
    constexpr u32 RUN = 16;
    for (u32 start = 0; start < n; start += RUN) {
        const u32 end = start + RUN < n ? start + RUN : n;
        for (u32 i = start + 1; i < end; i++) {
            T x = items[i];
            u32 j = i;
            while (j > start && less(x, items[j - 1])) {
                items[j] = items[j - 1];
                j--;
            }
            items[j] = x;
        }
    }
    T* from = items;
    T* to = scratch;
    for (u64 width = RUN; width < n; width *= 2) {
        for (u64 left = 0; left < n; left += 2 * width) {
            const u64 mid = left + width < n ? left + width : n;
            const u64 right = left + 2 * width < n ? left + 2 * width : n;
            u64 i = left, j = mid, k = left;
            if (mid < right && !less(from[mid], from[mid - 1])) {
                for (; i < right; i++) to[k++] = from[i];
                continue;
            }
            while (i < mid && j < right) to[k++] = less(from[j], from[i]) ? from[j++] : from[i++];
            while (i < mid) to[k++] = from[i++];
            while (j < right) to[k++] = from[j++];
        }
        T* t = from;
        from = to;
        to = t;
    }
    if (from != items)
        for (u32 i = 0; i < n; i++) items[i] = from[i];
}

}  // namespace tarvik
