// Element access by index: container[key] for reading and writing, in its general form over
// arrays (plain and typed), strings, blocks, objects and nil; and the block-element reads and
// writes the register block instructions use.
//
// Indexes are whole 64-bit integers: a negative index counts from the end (the length is
// added once), and anything outside the container after that is out of range. An index is
// never cut to fewer bits, so a huge key can never land on a small element.
#pragma once

#include "runtime/values/value.h"

namespace tarvik {

// Writes at or beyond this index are refused (the item limit of arrays).
constexpr i64 ELEMENT_WRITE_INDEX_LIMIT = 10000000;

// Reads container[key] and pushes the element (a new reference). Both arguments are borrowed.
// An index outside an array, string or block raises code 4 and pushes nothing; a block
// element outside the registered memory raises code 9 and pushes nothing; a block of an
// element size other than 1, 2, 4 or 8 raises code 6 and pushes 0. A container or key that
// cannot be indexed prints "Attempt to index non-indexable type '%s' for key '%s' at line
// %d" through the error printer and pushes nil, without raising.
void index_get(Value container, Value key);

// Stores value at container[key]. Takes over the references of key and value in every
// outcome; the container is borrowed. Arrays grow to take an index past their end (the
// skipped items read as nil); strings change in place for every holder.
//   - a container that is no heap cell or of no indexable kind, or a key of the wrong kind:
//     code 0, "Cannot assign by index into value (got <container type>)";
//   - a frozen (or static) container: code 19, nothing stored;
//   - an array with element types the value does not belong to: code 22, nothing stored
//     (a typed array takes integers and floats, stored as f64);
//   - an array index of ELEMENT_WRITE_INDEX_LIMIT or more after the end adjustment, or still
//     negative: code 4 naming the limit as the length;
//   - a string or block index outside it: code 4; a block element outside the registered
//     memory: code 9.
void index_set(Value container, Value key, Value value);

// Whether `value` belongs to the element types of `array` (any value for an untyped array,
// numbers for a typed one); if not, raises code 22 as index_set does. Every store into an
// array's element checks this.
bool check_element_type(const HeapCell* array, Value value);

// A float truncated toward zero; NaN and values outside the i64 range give -2^63, which is
// outside every container.
inline i64 truncate_float(f64 d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
    return i64(d);
}

// The integer a value stands for: an integer immediate its value, a char its code point, a
// bool 0 or 1, a boxed int, char or bool cell its stored word; a float cell truncated toward
// zero when floats count, else 0; anything else 0.
inline i64 integer_view_of(Value v, bool floats_count) {
    u64 key;
    if (immediate_key(v, &key)) return i64(key);
    const HeapCell* c = as_cell(v);
    switch (c->type) {
    case TYPE_INT: return i64(c->word);
    case TYPE_CHAR: return i64(u32(c->word));
    case TYPE_BOOL: return c->word != 0 ? 1 : 0;
    case TYPE_FLOAT: return floats_count ? truncate_float(cell_float(c)) : 0;
    default: return 0;
    }
}

// The integer view of a value, as register indexes and block values read it: floats count
// (truncated toward zero).
i64 integer_view(Value v);

// The integer a foreach loop's index register holds: as integer_view, but a float gives 0 like
// any other value that is no integer, character or bool (the loop only stores integers there).
inline i64 index_register_value(Value v) { return integer_view_of(v, false); }

// An array or string index taken from a key: an integer immediate or boxed int, and with
// allow_float also a float cell truncated toward zero. False for any other key.
bool key_to_index(Value key, bool allow_float, i64* index);

// Element `index` of a block (negative: counted from the end) as an integer (boxed when
// outside the immediate range). Any failure gives the integer 0 after raising: not a block
// (code 22), index out of range (code 4), element size other than 1, 2, 4 or 8 (code 6),
// memory guard refusal (code 9).
Value block_get_element(Value block, i64 index);
// The number block_get_element makes a Value of, read without making a cell: true when it was
// read, false after the same failures (raised), with 0 in *number.
bool block_read_element(Value block, i64 index, i64* number);

// Writes the low bytes of `number` into element `index` of a block (negative: counted from
// the end). The same failures as block_get_element, after which nothing is written.
void block_set_element(Value block, i64 index, i64 number);

}  // namespace tarvik
