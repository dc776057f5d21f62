#pragma once
// Why a datatype cannot hold the coefficients, as a value: from the attribute writer, which
// looks at the type, to the line that refuses it, which the reporter words.

#include <cstddef>

namespace calattr {

struct TypeFault {
    enum class What {
        none,              // an integer or floating-point type whose bits lie inside its size
        not_numbers,       // another class of type: `type_class`, an H5T_class_t
        unreadable,        // its size, offset, precision or byte order cannot be read
        malformed,         // bits `offset` to `offset + precision - 1` of a `size`-byte element
        float_unreadable,  // its floating-point fields cannot be read
        float_malformed,   // its sign, exponent or mantissa lies outside its precision, or they overlap
    };
    What what = What::none;
    int type_class = -1;
    std::size_t size = 0, offset = 0, precision = 0;
    std::size_t sign = 0, exponent = 0, exponent_bits = 0, mantissa = 0, mantissa_bits = 0;
    explicit operator bool() const { return what != What::none; }
};

}  // namespace calattr
