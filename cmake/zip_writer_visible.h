// Force-included into the writer's sources in a shared build, which compiles everything
// with hidden visibility: gives the declarations of the public header default visibility,
// so the definitions of the API (and only they) can be exported by the shared library.
// The public header itself stays free of export macros.
#pragma once

#include <cstdint>
#include <cstdio>

// The writer object stays hidden: the header names it only as an opaque pointer.
class ZipWriter;

#pragma GCC visibility push(default)
#include "zipwriter/zip_writer.h"
#pragma GCC visibility pop
