#pragma once

// The library is built with hidden visibility; the entry points that the
// module's shared object exports are marked with this, and nothing else is.
#define KELVO_EXPORT __attribute__((visibility("default")))
