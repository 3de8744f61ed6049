// quarlend's kernel, in its versions: floats scaled to 16-bit samples.
#ifndef TOSAMPLES_H
#define TOSAMPLES_H

#include <cstddef>
#include <cstdint>

#include "digest.h"

// quarlend's conversion: each float times `factor`, truncated toward zero to
// 16 bits; products beyond the range saturate and a NaN becomes 0.
void tosamples(const float *in, std::int16_t *out, std::size_t n, float factor, readdigest &fold);

#endif
